#!/usr/bin/env bash
# The house checks (formatting, include directions), the normal build with
# warnings as errors, and every test through CTest.
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"
need_build_tools
need_pkgs clang-format python3 git

step "native: format (clang-format --dry-run --Werror)"
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "every source file is formatted"

step "native: include directions"
python3 tools/ci/check_includes.py "$ROOT"

step "native: build and test"
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$JOBS"
ctest --preset ci -j"$JOBS"
