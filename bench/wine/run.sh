#!/usr/bin/env bash
# KORVAN.DLL under Wine beside SetTimer and the timer queue, for x64 and x86:
# builds KORVAN.DLL and korvan-bench-wine.exe from the present tree
# (bench-windows and bench-windows-i686 presets), then for each architecture,
# one after the other, in a Wine prefix of its own:
#   1. the matrix with CPU time, against a wineserver started here (its
#      process id is known, so the program reads its CPU time from /proc);
#   2. the same with a tracing wineserver (-d1) and the program's markers,
#      short runs, to count the server's requests per delivery.
#   3. how late the system's waits wake a thread (korvan-bench-wait.exe);
#   4. what a step of the queue's walk costs in KORVAN.DLL (--walk).
# Nothing runs concurrently: one Wine program at a time, each under timeout,
# and the prefix's wineserver is stopped after each.
#
#   bash bench/wine/run.sh [--quick] [--rounds R] [--seconds S] [--cases NxP,...] [--out DIR]
#                          [ARCH...]
# ARCH: x86_64, i686 (default both). --cases: the matrix's cases (default
# all six; e.g. 1000x100 alone, for more rounds of it). Writes DIR/wine-ARCH.csv (a line per
# run, with the machine's load), DIR/wine-ARCH-requests.csv,
# DIR/wine-ARCH-wait.csv and DIR/wine-ARCH-walk.csv (DIR:
# build/bench-windows/results). Exits 3,
# having written nothing, when MinGW-w64 or Wine is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/ci/lib.sh"
cd "$ROOT"

rounds=3 seconds=2 count_seconds=0.5 wakes=400 out=$ROOT/build/bench-windows/results quick="" cases=""
count_cases=1x10,10x10,10x100,100x10,100x100,1000x100
archs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; rounds=1; seconds=0.1; count_seconds=0.1; count_cases=1x10,10x10; wakes=50; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    x86_64|i686) archs+=("$1"); shift ;;
    *) echo "usage: bench/wine/run.sh [--quick] [--rounds R] [--seconds S] [--cases NxP,...] [--out DIR] [x86_64|i686]..." >&2; exit 2 ;;
  esac
done
[ ${#archs[@]} -eq 0 ] && archs=(x86_64 i686)
mkdir -p "$out"

export WINEDEBUG=-all
server_pid=""
prefix=""
stop_server() {
  [ -n "$prefix" ] && korvan_wine x86_64 stop "$prefix"
  if [ -n "$server_pid" ]; then
    # -k asks it to go; a server that does not within 10 s is killed.
    for _ in $(seq 20); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}
trap stop_server EXIT

# A persistent server of the prefix in the background of this shell, so
# that its process id is known; extra arguments go to it (-d1: trace).
start_server() {  # server, log file, extra arguments
  local server=$1 log=$2
  shift 2
  "$server" -f -p "$@" </dev/null >/dev/null 2>"$log" &
  server_pid=$!
  sleep 0.5
  kill -0 "$server_pid" 2>/dev/null || { echo "bench/wine: the wineserver did not start" >&2; return 1; }
}

for arch in "${archs[@]}"; do
  case "$arch" in
    x86_64) preset=bench-windows cxx=x86_64-w64-mingw32-g++-posix ;;
    i686) preset=bench-windows-i686 cxx=i686-w64-mingw32-g++-posix ;;
  esac
  wine=$(korvan_wine "$arch" loader || true)
  server=$(korvan_wine "$arch" server || true)
  if ! command -v "$cxx" >/dev/null || [ -z "$wine" ] || [ -z "$server" ]; then
    echo "bench/wine: skipped: needs MinGW-w64 ($cxx) and Wine for $arch" >&2
    exit 3
  fi
  win=$ROOT/build/$preset
  step "bench/wine: build ($arch)"
  { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j"$JOBS" >/dev/null; } >&2 ||
    { echo "bench/wine: KORVAN.DLL could not be built for $arch" >&2; exit 3; }
  run=$win/run
  mkdir -p "$run"
  cp "$win/bin/KORVAN.DLL" "$win/bin/korvan-bench-wine.exe" "$win/bin/korvan-bench-wait.exe" "$run/"
  prefix=$run/wineprefix  # a name tools/test.sh knows, to stop its server
  export WINEPREFIX=$prefix
  # The server needs the folder; the first program sets the prefix up in it
  # before its main starts, outside every measure.
  mkdir -p "$prefix"

  # The program's own deadline is about twice its planned time plus a
  # minute; timeout stops it shortly after that if even that fails.
  ncases=6
  [ -n "$cases" ] && ncases=$(echo "$cases" | tr ',' '\n' | wc -l)
  matrix_cases=()
  [ -n "$cases" ] && matrix_cases=(--cases "$cases")
  planned=$(python3 -c "print(int($rounds * $ncases * 5 * ($seconds + 0.1) * 2 + 60 + 60))")
  step "bench/wine: the matrix ($arch, $rounds rounds of $seconds s)"
  start_server "$server" "$run/server.log"
  timeout -k 10 "$planned" "$wine" "$run/korvan-bench-wine.exe" --rounds "$rounds" \
    --seconds "$seconds" "${matrix_cases[@]}" --server "$server_pid" --nonce "kbnonce-$$-$RANDOM" </dev/null >"$out/wine-$arch.csv" 2>"$run/bench.log" ||
    { tail -20 "$run/bench.log" >&2; echo "bench/wine: the matrix failed for $arch" >&2; exit 1; }
  stop_server

  step "bench/wine: wineserver requests per delivery ($arch)"
  planned=$(python3 -c "print(int(6 * 5 * ($count_seconds + 0.1) * 2 + 60 + 60))")
  start_server "$server" "$run/trace.log" -d1
  timeout -k 10 "$planned" "$wine" "$run/korvan-bench-wine.exe" --rounds 1 \
    --seconds "$count_seconds" --cases "$count_cases" --mark </dev/null >"$run/marks.csv" 2>"$run/bench.log" ||
    { tail -20 "$run/bench.log" >&2; echo "bench/wine: the traced run failed for $arch" >&2; exit 1; }
  stop_server
  python3 "$ROOT/bench/wine/requests.py" "$run/trace.log" "$run/marks.csv" >"$out/wine-$arch-requests.csv"
  [ -n "$quick" ] && rm -f "$run/trace.log"

  step "bench/wine: how late the system's waits wake a thread ($arch)"
  start_server "$server" "$run/server.log"
  timeout -k 10 120 "$wine" "$run/korvan-bench-wait.exe" --wakes "$wakes" </dev/null \
    >"$out/wine-$arch-wait.csv" 2>"$run/bench.log" ||
    { tail -20 "$run/bench.log" >&2; echo "bench/wine: the wait probe failed for $arch" >&2; exit 1; }
  stop_server

  step "bench/wine: a step of the queue's walk ($arch, $rounds rounds)"
  start_server "$server" "$run/server.log"
  timeout -k 10 120 "$wine" "$run/korvan-bench-wine.exe" --walk --rounds "$rounds" </dev/null \
    >"$out/wine-$arch-walk.csv" 2>"$run/bench.log" ||
    { tail -20 "$run/bench.log" >&2; echo "bench/wine: the walk failed for $arch" >&2; exit 1; }
  stop_server
  prefix=""
done
echo "bench/wine: results in $out" >&2
