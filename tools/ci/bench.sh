#!/usr/bin/env bash
# Stage bench: the benchmarks build and each runs for a moment, so that they
# keep working. No figure is judged here; bench/run.sh makes the real run.
# Under Wine one program runs at a time, each under timeout, with its own
# deadline inside, and its wineserver is stopped after it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

step "bench: tools"
need_build_tools
need_windows_tools
need_pkgs pkg-config libbenchmark-dev libuv1-dev libglib2.0-dev valgrind python3

BUILD="$ROOT/build/bench-ci"  # the bench-ci preset's
step "bench: build"
cmake --preset bench-ci >/dev/null
cmake --build --preset bench-ci -j"$JOBS"

step "bench: a moment of each"
# Counts natively (checks every delivery), then one short case under callgrind.
timeout 60 "$BUILD/bin/korvan-bench-count" --quick >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
timeout 120 valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.out" \
  "$BUILD/bin/korvan-bench-count" --quick >/dev/null 2>"$out/log" || { tail -20 "$out/log"; exit 1; }
grep -l 'korvan-import' "$out"/cg.out.* >/dev/null
grep -l 'w6;korvan;turn' "$out"/cg.out.* >/dev/null
echo "(Debian's libbenchmark is built without NDEBUG, so Google Benchmark warns that it was built as DEBUG; KORVAN's own code is Release)"
timeout 60 "$BUILD/bin/korvan-bench-ops" --quick --benchmark_filter='/(10|100)/' >/dev/null
timeout 60 "$BUILD/bin/korvan-bench-lateness" --rounds 1 --scale 0.02 >"$out/lateness.csv"
grep -q '^korvan-post,1000,100,.*,all$' "$out/lateness.csv"
grep -q '^korvan-post,1000,100,.*,0$' "$out/lateness.csv"  # each round on its own too

step "bench: a moment under Wine (x64, then x86)"
timeout -k 10 240 bash bench/wine/run.sh --quick --out "$out/wine" x86_64 i686
for arch in x86_64 i686; do
  grep -q '^settimer,1000,100,0,' "$out/wine/wine-$arch.csv"
  grep -q '^korvan-post,10,10,' "$out/wine/wine-$arch-requests.csv"
  grep -q '^2000,0,2000,[0-9]*,[0-9]*' "$out/wine/wine-$arch-walk.csv"  # the walk at every length
  echo "how late the system's waits wake a thread ($arch):"
  cat "$out/wine/wine-$arch-wait.csv"
done
# The report's Wine section from the moment's results: rounds, saturation,
# CPU by thread and the ratios per round.
echo "bash tools/ci/bench.sh" >"$out/wine/command.txt"
echo "load:      $(cut -d' ' -f1-3 /proc/loadavg)" >"$out/wine/machine.txt"
python3 bench/report.py "$out/wine" "$out/report.md" "$out/report.svg"
grep -q '^Rounds: 1 per case; \*\*[0-9]* of 6\*\* case rounds saturated' "$out/report.md"
grep -q '^| 100 × 10 | KORVAN.DLL, sent | ' "$out/report.md"
grep -q '^### The same walk in KORVAN.DLL under Wine' "$out/report.md"
# Every goal judged per round against its control in the same round.
grep -q 'cases by the median over rounds, [0-9]* of [0-9]* case rounds' "$out/report.md"
echo "benchmarks build and run"
