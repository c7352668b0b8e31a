#!/usr/bin/env bash
# Runs every benchmark and writes docs/benchmarks.md and docs/benchmarks.svg
# from the results. Installs what is missing (Debian, with apt-get: the build
# tools, Google Benchmark, libuv, GLib, valgrind, python3), builds the release
# configuration twice (retail heap and checking heap), then for each:
#   1-2. instruction counts under callgrind (korvan-bench-count),
#        wall-clock cost with Google Benchmark (korvan-bench-ops);
#   3.   the n x period matrix in real time (korvan-bench-lateness): KORVAN
#        on the emulated host sent and posted, libuv, GLib, std::multimap,
#        timerfd; delivered per asked, lateness, CPU per delivery;
#   4.   the same matrix under Wine, x64 and x86 (bench/wine/run.sh, KORVAN.DLL
#        built from this tree): KORVAN.DLL posted and sent, SetTimer, the
#        timer queue posted and sent, with the wineserver's CPU time and its
#        requests per delivery.
# Takes about twenty minutes; keep the machine otherwise idle for the real
# time.
#
#   bash bench/run.sh [--rounds R]      R: real-time rounds (default 3)
# Environment: RESULTS (default build/bench-release/results), DOCS (default
# docs).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../tools/ci/lib.sh"
cd "$ROOT"

rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: bench/run.sh [--rounds R]" >&2; exit 2 ;;
  esac
done

step "bench: tools"
need_build_tools
need_pkgs pkg-config libbenchmark-dev libuv1-dev libglib2.0-dev valgrind python3 wine wine64 wine32:i386 \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix binutils-mingw-w64-i686

# Every figure twice: the retail heap of release builds (the bench preset)
# and the checking heap of the tests (bench-checking). The peers' figures
# come from the first.
BUILD=$ROOT/build/bench-release            # the bench preset's
BUILD_CHECKING=$ROOT/build/bench-checking  # the bench-checking preset's
RES=${RESULTS:-$BUILD/results}
DOCS=${DOCS:-$ROOT/docs}

for preset in bench bench-checking; do
  step "bench: build ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$JOBS"
done
for dir in "$BUILD" "$BUILD_CHECKING"; do
  for t in korvan-bench-count korvan-bench-ops korvan-bench-lateness; do
    [ -x "$dir/bin/$t" ] || { echo "bench: $dir/bin/$t was not built (see the configure messages)" >&2; exit 1; }
  done
done

# The run before is kept beside this one: the report holds each verdict
# against it, and one that differs between the two is within noise.
PREV=$RES.previous
if [ -f "$RES/machine.txt" ] && [ -f "$RES/lateness.csv" ]; then
  rm -rf "$PREV"
  mv "$RES" "$PREV"
fi
rm -rf "$RES"
mkdir -p "$RES/cg" "$RES/checking/cg" "$DOCS"
{
  echo "bash bench/run.sh --rounds $rounds"
} > "$RES/command.txt"
{
  echo "cpu:       $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') ($(nproc --all) threads, $(nproc) for this run)"
  echo "system:    $(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r)"
  echo "compiler:  $(c++ --version | head -1)"
  echo "libuv:     $(pkg-config --modversion libuv), GLib $(pkg-config --modversion glib-2.0), Google Benchmark $(dpkg-query -W -f='${Version}' libbenchmark-dev)"
  echo "valgrind:  $(valgrind --version)"
  echo "date:      $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit:    $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown) (on main at $(git -C "$ROOT" merge-base HEAD main 2>/dev/null | cut -c1-7 || echo unknown))"
} > "$RES/machine.txt"

# Instruction counts repeat exactly, so the two builds are counted side by side.
step "bench: instruction counts (callgrind, both heaps at once)"
count() {  # build dir, results dir
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$2/cg/cg.out" \
    "$1/bin/korvan-bench-count" > "$2/count.txt" 2> "$2/count.log" ||
    { tail -20 "$2/count.log" >&2; return 1; }
}
count "$BUILD" "$RES" & retail=$!
count "$BUILD_CHECKING" "$RES/checking" & checking=$!
wait "$retail" && wait "$checking"

for dir in "$BUILD" "$BUILD_CHECKING"; do
  out=$RES; [ "$dir" = "$BUILD_CHECKING" ] && out=$RES/checking
  step "bench: wall clock (Google Benchmark, $(basename "$dir"))"
  "$dir/bin/korvan-bench-ops" --benchmark_out="$out/ops.json" --benchmark_out_format=json
done

step "bench: lateness in real time"
echo "load:      $(cut -d' ' -f1-3 /proc/loadavg) (load average over 1, 5, 15 min before the real-time runs)" \
  >> "$RES/machine.txt"
"$BUILD/bin/korvan-bench-lateness" --rounds "$rounds" | tee "$RES/lateness.csv"

step "bench: under Wine (x64, then x86)"
rm -f "$RES"/wine-*.csv
bash "$ROOT/bench/wine/run.sh" --rounds "$rounds" --out "$RES" x86_64 i686 || {
  echo "bench: the Wine run failed; docs/benchmarks.md says what is missing" >&2
}

step "bench: report"
python3 "$ROOT/bench/report.py" "$RES" "$DOCS/benchmarks.md" "$DOCS/benchmarks.svg" "$PREV"
echo "wrote $DOCS/benchmarks.md and $DOCS/benchmarks.svg (raw results in $RES)"
