# KorvanMinGW.cmake - what the MinGW-w64 toolchain files share; they set
# CMAKE_SYSTEM_PROCESSOR and KORVAN_MINGW_ARCH (x86_64 or i686) first.
set(KORVAN_MINGW_PREFIX ${KORVAN_MINGW_ARCH}-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KORVAN_MINGW_PREFIX}-gcc-posix ${KORVAN_MINGW_PREFIX}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${KORVAN_MINGW_PREFIX}-g++-posix ${KORVAN_MINGW_PREFIX}-g++)
if(NOT CMAKE_C_COMPILER OR NOT CMAKE_CXX_COMPILER)
  string(REPLACE "_" "-" korvan_debian_arch ${KORVAN_MINGW_ARCH})
  message(FATAL_ERROR
    "no MinGW-w64 cross compiler for ${KORVAN_MINGW_ARCH} (${KORVAN_MINGW_PREFIX}-g++-posix, "
    "-gcc-posix) on PATH: the Windows build cannot start. Install Debian's "
    "g++-mingw-w64-${korvan_debian_arch}-posix (it brings binutils-mingw-w64-${korvan_debian_arch}) "
    "and configure again in a fresh build folder.")
endif()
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

# Programs run under Wine, in a prefix of the build tree's own.
include(${CMAKE_CURRENT_LIST_DIR}/KorvanWine.cmake)
