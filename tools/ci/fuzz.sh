#!/usr/bin/env bash
# Stage fuzz: the libFuzzer harness (tests/fuzz) built with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer (the fuzz preset), run for
# a bounded time from the seed corpus in the repository. A crash, a
# sanitizer report or a difference from the model fails the stage; the
# failing input is kept in build/fuzz/artifacts.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"
need_build_tools
need_pkgs clang libclang-rt-14-dev

seconds=${KORVAN_FUZZ_SECONDS:-60}

step "fuzz: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$JOBS" --target korvan_fuzz KORVAN

step "fuzz: run for $seconds s"
work=build/fuzz/corpus-run
artifacts=build/fuzz/artifacts
rm -rf "$work"
mkdir -p "$work" "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# New inputs go to the scratch corpus; the repository's seeds are only read.
if ! build/fuzz/bin/korvan_fuzz -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" tests/fuzz/corpus; then
  echo "fuzz: FAILED; the failing input is in $artifacts" >&2
  exit 1
fi
