#!/usr/bin/env bash
# The normal build with warnings as errors, and every test through CTest.
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"
need_build_tools
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$JOBS"
ctest --preset ci -j"$JOBS"
