# Cross build for 32-bit Windows (x86) with MinGW-w64 (Debian's posix-thread
# flavour), programs run under the 32-bit Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KORVAN_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/KorvanMinGW.cmake)
