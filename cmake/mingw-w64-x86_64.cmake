# Cross build for 64-bit Windows with MinGW-w64 (Debian's posix-thread
# flavour), programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVAN_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/KorvanMinGW.cmake)
