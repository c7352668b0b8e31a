#!/usr/bin/env bash
# Stage windows: KORVAN.DLL cross-built with MinGW-w64 for 64-bit (the
# windows preset) and 32-bit Windows (windows-i686), and each one's tests run
# under the matching Wine through CTest. The tests start one persistent
# wineserver in each build's wineprefix and stop it at the end; the trap
# stops them too when the stage is cut short.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

step "windows: tools"
need_build_tools
need_pkgs wine wine64 wine32:i386 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686

export WINEDEBUG=-all
stop_wine() {
  korvan_wine x86_64 stop "$ROOT/build/windows/wineprefix"
  korvan_wine i686 stop "$ROOT/build/windows-i686/wineprefix"
}
trap stop_wine EXIT

for preset in windows windows-i686; do
  step "$preset: configure and build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j"$JOBS"

  step "$preset: tests under Wine"
  ctest --preset "$preset"
done
