#!/usr/bin/env bash
# Stage windows: KORVAN.DLL cross-built with MinGW-w64 (the windows preset)
# and its tests run under Wine through CTest. The tests start one persistent
# wineserver in build/windows/wineprefix and stop it at the end; the trap
# stops it too when the stage is cut short.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

step "windows: tools"
need_build_tools
need_pkgs wine wine64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64

export WINEPREFIX="$ROOT/build/windows/wineprefix"
export WINEDEBUG=-all
stop_wine() {
  local server=/usr/lib/wine/wineserver64
  [ -x "$server" ] || server=$(command -v wineserver || true)
  [ -n "$server" ] && [ -d "$WINEPREFIX" ] && "$server" -k </dev/null >/dev/null 2>&1 || true
}
trap stop_wine EXIT

step "windows: configure and build"
cmake --preset windows
cmake --build --preset windows -j"$JOBS"

step "windows: tests under Wine"
ctest --preset windows
