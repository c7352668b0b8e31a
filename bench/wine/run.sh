#!/usr/bin/env bash
# Lateness under Wine: KORVAN.DLL of the Windows build against a bare
# SetTimer/WM_TIMER loop, in a Wine prefix of its own. Prints CSV on stdout;
# exits non-zero, printing nothing there, when the Windows build
# (build/windows/bin/KORVAN.DLL), MinGW-w64 or Wine is missing.
#   bash bench/wine/run.sh [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/ci/lib.sh"
cd "$ROOT"

rounds=${1:-3}
BUILD=${BUILD_DIR:-$ROOT/build/bench-release}
out="$BUILD/wine"
dll="$ROOT/build/windows/bin/KORVAN.DLL"
cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=$(command -v wineserver || true)
if [ ! -f "$dll" ] || [ -z "$cxx" ] || [ -z "$wine" ]; then
  echo "bench/wine: skipped: needs $dll (cmake --preset windows), MinGW-w64 and Wine" >&2
  exit 3
fi

mkdir -p "$out"
cp "$dll" "$out/KORVAN.DLL"
"$cxx" -std=c++20 -O2 -static -Wall -Wextra -I"$ROOT" -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
  "$ROOT/bench/wine/lateness_win.cpp" -o "$out/korvan-bench-wine.exe" -luser32 >&2

export WINEPREFIX="$out/prefix" WINEDEBUG=-all
stop_wine() { [ -n "$server" ] && "$server" -k </dev/null >/dev/null 2>&1 || true; }
trap stop_wine EXIT
"$wine" "$out/korvan-bench-wine.exe" "$rounds" </dev/null
