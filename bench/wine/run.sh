#!/usr/bin/env bash
# Lateness under Wine: KORVAN.DLL of the Windows build against a bare
# SetTimer/WM_TIMER loop, in a Wine prefix of its own. KORVAN.DLL and the
# benchmark program are built from the present tree with the bench-windows
# preset (Release, build/bench-windows). Prints CSV on stdout; exits
# non-zero, printing nothing there, when MinGW-w64 or Wine is missing or the DLL cannot be built.
# With CPU_CSV set, also writes there the CPU time per delivery (the program's
# --cpu mode), measured with a wineserver of its own started here.
#   bash bench/wine/run.sh [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/ci/lib.sh"
cd "$ROOT"

rounds=${1:-3}
cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)
wine=$(korvan_wine x86_64 loader || true)
server=$(korvan_wine x86_64 server || true)
if [ -z "$cxx" ] || [ -z "$wine" ]; then
  echo "bench/wine: skipped: needs MinGW-w64 (g++-mingw-w64-x86-64-posix) and Wine (wine64)" >&2
  exit 3
fi

win="$ROOT/build/bench-windows"  # the bench-windows preset's
out="$win/run"
{
  cmake --preset bench-windows >/dev/null && cmake --build --preset bench-windows -j"$JOBS" >/dev/null
} >&2 || { echo "bench/wine: KORVAN.DLL could not be built" >&2; exit 3; }

mkdir -p "$out"
cp "$win/bin/KORVAN.DLL" "$win/bin/korvan-bench-wine.exe" "$out/"

export WINEPREFIX="$out/prefix" WINEDEBUG=-all
stop_wine() { korvan_wine x86_64 stop "$WINEPREFIX"; }
trap stop_wine EXIT
"$wine" "$out/korvan-bench-wine.exe" "$rounds" </dev/null

if [ -n "${CPU_CSV:-}" ]; then
  # A server of this prefix in the foreground of a background job, so that
  # its process id is known; the program reads its CPU time from /proc.
  stop_wine
  sleep 1
  "$server" -f -p </dev/null >/dev/null 2>&1 &
  spid=$!
  sleep 1
  if kill -0 "$spid" 2>/dev/null; then
    "$wine" "$out/korvan-bench-wine.exe" --cpu "$spid" </dev/null >"$CPU_CSV" ||
      { echo "bench/wine: the CPU run failed" >&2; rm -f "$CPU_CSV"; }
  else
    echo "bench/wine: no wineserver of our own; CPU per delivery not measured" >&2
  fi
fi
