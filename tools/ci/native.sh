#!/usr/bin/env bash
# The house checks (formatting, include directions), the normal build with
# warnings as errors, and every test through CTest: once with the checking
# heap (the ci preset) and once with the retail heap that release builds ship
# (ci-retail); then the release build with warnings as errors (ci-release).
set -euo pipefail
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
  log=$ROOT/build/$preset/ctest.log
  ctest --preset "$preset" -j"$JOBS" 2>&1 | tee "$log"
  # A skipped test says why (GoogleTest prints the reason after "Skipped").
  for name in $(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log"); do
    verbose=$(ctest --preset "$preset" -R "^$name\$" -V 2>&1) || true
    reason=$(sed -n '/: Skipped$/{n;s/^[0-9]*: //;p;q}' <<<"$verbose")
    echo "$preset skipped $name: ${reason:-no reason given}"
  done
done

# The release build's optimisation finds warnings of its own; its tests are
# the retail heap's, run above.
step "native: build (ci-release, warnings as errors)"
cmake --preset ci-release >/dev/null
cmake --build --preset ci-release -j"$JOBS"
