# KorvanWine.cmake - the Wine that runs a cross build's programs: found once
# here for the build side (tools/ci/lib.sh's korvan_wine does the same for the
# scripts).
#
# Included by the MinGW toolchain files once KORVAN_MINGW_ARCH is set
# (x86_64 or i686). Sets, when Wine is found:
#   KORVAN_WINE          the loader for the architecture (wine64, or the
#                        32-bit wine for i686)
#   KORVAN_WINESERVER    its wineserver
#   KORVAN_WINEPREFIX    the prefix of this build tree (cache, <build>/wineprefix)
#   KORVAN_WINE_ENV      the environment the programs run in (NAME=value list)
#   KORVAN_WINE_LOG_DIR  where a failed test's Wine error output is kept
#                        (<build>/wine-logs)
#   CMAKE_CROSSCOMPILING_EMULATOR
#                        korvan_wine_run.sh beside this file, which says how a
#                        failed program ended and starts again, once, a
#                        GoogleTest program that ended before main
#
#   korvan_wine_fixture(<fixture> <test name prefix>)
# adds the tests <prefix>wine_start (makes the prefix, starts one persistent
# wineserver) and <prefix>wine_stop, as the set-up and clean-up of <fixture>;
# without Wine, the one test <prefix>wine_missing, which fails saying what
# to install.
include_guard(GLOBAL)

if(KORVAN_MINGW_ARCH STREQUAL "i686")
  set(_korvan_wine_names wine)
  set(_korvan_wine_arch win32)
else()
  set(_korvan_wine_names wine64)
  set(_korvan_wine_arch win64)
endif()
# Debian keeps the real loaders in /usr/lib/wine; /usr/bin/wine picks one.
find_program(KORVAN_WINE NAMES ${_korvan_wine_names} PATHS /usr/lib/wine /usr/lib64/wine
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(KORVAN_WINE NAMES ${_korvan_wine_names} NO_CMAKE_FIND_ROOT_PATH)
find_program(KORVAN_WINESERVER NAMES wineserver64 wineserver32 wineserver PATHS /usr/lib/wine
             NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(KORVAN_WINESERVER NAMES wineserver NO_CMAKE_FIND_ROOT_PATH)
find_program(KORVAN_BASH NAMES bash NO_CMAKE_FIND_ROOT_PATH)
set(KORVAN_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/korvan_wine_run.sh)
# A loader named where there is none (-DKORVAN_WINE=PATH) is no Wine.
if(KORVAN_WINE AND NOT EXISTS "${KORVAN_WINE}")
  set(KORVAN_WINE_MISSING "${KORVAN_WINE}, named by KORVAN_WINE, is not there")
  set(KORVAN_WINE "")
elseif(NOT KORVAN_WINE)
  set(KORVAN_WINE_MISSING "no ${_korvan_wine_names} in /usr/lib/wine or on PATH")
endif()

if(KORVAN_WINE)
  if(NOT DEFINED KORVAN_WINEPREFIX)
    set(KORVAN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix for the tests")
  endif()
  # No .NET or HTML engine installers while the prefix is made.
  set(KORVAN_WINE_ENV WINEPREFIX=${KORVAN_WINEPREFIX} WINEARCH=${_korvan_wine_arch}
                      WINEDEBUG=-all WINELOADER=${KORVAN_WINE} "WINEDLLOVERRIDES=mscoree,mshtml=")
  if(KORVAN_WINESERVER AND KORVAN_BASH)
    if(NOT DEFINED KORVAN_WINE_LOG_DIR)
      set(KORVAN_WINE_LOG_DIR ${CMAKE_BINARY_DIR}/wine-logs CACHE PATH "Wine error output of failed tests")
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${KORVAN_WINE_ENV} ${KORVAN_BASH} ${KORVAN_WINE_RUN}
                                      run ${KORVAN_WINESERVER} ${KORVAN_WINE_LOG_DIR} ${KORVAN_WINE})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${KORVAN_WINE_ENV} ${KORVAN_WINE})
  endif()
endif()

function(korvan_wine_fixture fixture prefix)
  if(NOT KORVAN_WINE OR NOT KORVAN_WINESERVER OR NOT KORVAN_BASH)
    # No green run without the tests: the one test registered in their
    # place fails, saying what is missing and what to install.
    set(missing "")
    if(NOT KORVAN_WINE)
      list(APPEND missing "the Wine loader (${KORVAN_WINE_MISSING})")
    endif()
    if(NOT KORVAN_WINESERVER)
      list(APPEND missing "wineserver")
    endif()
    if(NOT KORVAN_BASH)
      list(APPEND missing "bash")
    endif()
    list(JOIN missing ", " missing)
    set(text "${missing} not found, so the tests under Wine are not registered and this run tests "
             "nothing of KORVAN.DLL. Install Debian's wine wine64 wine32:i386 (after dpkg "
             "--add-architecture i386 and apt-get update), then configure again, or name the "
             "loader with -DKORVAN_WINE=<path>.")
    string(JOIN "" text ${text})
    message(WARNING "${text}")
    add_test(NAME ${prefix}wine_missing COMMAND sh -c "echo \"$1\" >&2 && false" sh "${text}")
    return()
  endif()
  # One persistent wineserver (and the prefix's background services) for the
  # whole run, started with their streams away from CTest's pipes; each test
  # program then starts in about 0.1 s.
  add_test(NAME ${prefix}wine_start COMMAND ${KORVAN_BASH} ${KORVAN_WINE_RUN} start ${KORVAN_WINESERVER} ${KORVAN_WINE})
  add_test(NAME ${prefix}wine_stop
           COMMAND sh -c "\"$1\" -k </dev/null >/dev/null 2>&1 || true" sh ${KORVAN_WINESERVER})
  set_tests_properties(${prefix}wine_start PROPERTIES FIXTURES_SETUP ${fixture}
                       ENVIRONMENT "${KORVAN_WINE_ENV}" TIMEOUT 120)
  set_tests_properties(${prefix}wine_stop PROPERTIES FIXTURES_CLEANUP ${fixture}
                       ENVIRONMENT "${KORVAN_WINE_ENV}")
endfunction()
