#!/usr/bin/env bash
# Stage bench: the benchmarks build and each runs for a moment, so that they
# keep working. No figure is judged here; bench/run.sh makes the real run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

step "bench: tools"
need_build_tools
need_pkgs pkg-config libbenchmark-dev libuv1-dev libglib2.0-dev valgrind

BUILD="$ROOT/build/bench-ci"  # the bench-ci preset's
step "bench: build"
cmake --preset bench-ci >/dev/null
cmake --build --preset bench-ci -j"$JOBS"

step "bench: a moment of each"
# Counts natively (checks every delivery), then one short case under callgrind.
"$BUILD/bin/korvan-bench-count" --quick >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.out" \
  "$BUILD/bin/korvan-bench-count" --quick >/dev/null 2>"$out/log" || { tail -20 "$out/log"; exit 1; }
ls "$out"/cg.out.* >/dev/null
echo "(Debian's libbenchmark is built without NDEBUG, so Google Benchmark warns that it was built as DEBUG; KORVAN's own code is Release)"
"$BUILD/bin/korvan-bench-ops" --quick --benchmark_filter='/(10|100)/' >/dev/null
"$BUILD/bin/korvan-bench-lateness" --rounds 1 --scale 0.02 >/dev/null
echo "benchmarks build and run"
