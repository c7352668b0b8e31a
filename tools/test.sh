#!/usr/bin/env bash
# Runs every test of the project on a fresh Debian bookworm machine: installs
# what is missing (as root, with apt-get), builds, and runs each stage.
#   bash tools/test.sh            every stage
#   bash tools/test.sh native     only the named stages
# Stages: native (warnings as errors), sanitize (ASan+UBSan), fuzz
# (libFuzzer), windows (KORVAN.DLL under Wine), package (install, find_package
# and the import libraries on both hosts), bench (benchmarks build and
# run briefly).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/ci/lib.sh"
cd "$ROOT"

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(native sanitize fuzz windows package bench)

failed=()
passed=()
for s in "${stages[@]}"; do
  script="$ROOT/tools/ci/$s.sh"
  if [ ! -f "$script" ]; then
    echo "no such stage: $s" >&2
    failed+=("$s")
    continue
  fi
  start=$(date +%s)
  step "$s"
  if bash "$script"; then
    passed+=("$s")
    echo "stage $s passed in $(( $(date +%s) - start )) s"
  else
    failed+=("$s")
    echo "stage $s FAILED after $(( $(date +%s) - start )) s"
  fi
done

echo
echo "stages passed: ${passed[*]:-none}"
[ ${#failed[@]} -gt 0 ] && echo "stages failed: ${failed[*]}"
echo "${#passed[@]} passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
