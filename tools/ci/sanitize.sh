#!/usr/bin/env bash
# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"
need_build_tools
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cmake --preset debug -DKORVAN_WERROR=ON >/dev/null
cmake --build --preset debug -j"$JOBS"
ctest --preset debug -j"$JOBS"
