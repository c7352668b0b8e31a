#!/usr/bin/env bash
# The house checks (formatting, include directions), the normal build with
# warnings as errors, and every test through CTest: once with the checking
# heap (the ci preset) and once with the retail heap that release builds ship
# (ci-retail); then the release build with warnings as errors (ci-release).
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

for preset in ci ci-retail; do
  step "native: build and test ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$JOBS"
  ctest --preset "$preset" -j"$JOBS"
done

# The release build's optimisation finds warnings of its own; its tests are
# the retail heap's, run above.
step "native: build (ci-release, warnings as errors)"
cmake --preset ci-release >/dev/null
cmake --build --preset ci-release -j"$JOBS"
