# Cross build for 64-bit Windows with MinGW-w64 (Debian's posix-thread
# flavour), programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVAN_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KORVAN_MINGW_PREFIX}-gcc-posix ${KORVAN_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KORVAN_MINGW_PREFIX}-g++-posix ${KORVAN_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KORVAN_MINGW_PREFIX}-windres)
find_program(KORVAN_OBJDUMP NAMES ${KORVAN_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVAN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No MinGW run-time DLLs to ship next to the programs: libgcc, libstdc++ and
# winpthread go into each image.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Programs run under the 64-bit Wine loader, in a prefix of the build tree's
# own; wine64 sits in /usr/lib/wine when the wine32 half is not installed.
find_program(KORVAN_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
find_program(KORVAN_WINE64 NAMES wine64 wine)
find_program(KORVAN_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KORVAN_WINESERVER NAMES wineserver)
if(KORVAN_WINE64 AND NOT DEFINED KORVAN_WINEPREFIX)
  set(KORVAN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix for the tests")
endif()
if(KORVAN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEPREFIX=${KORVAN_WINEPREFIX} WINEDEBUG=-all
      WINELOADER=${KORVAN_WINE64} ${KORVAN_WINE64})
endif()
