#!/usr/bin/env bash
# Runs every test of the project on a fresh Debian bookworm machine: installs
# what is missing (as root, with apt-get), builds, and runs each stage.
#   bash tools/test.sh            every stage
#   bash tools/test.sh native     only the named stages
# Stages: native (warnings as errors), sanitize (ASan+UBSan), fuzz
# (libFuzzer), windows (KORVAN.DLL under Wine), conformance (korvan-sim.exe
# against KORVAN.DLL under Wine, held against the emulated host), package (install, find_package
# and the import libraries on both hosts), bench (benchmarks build and
# run briefly).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/ci/lib.sh"
cd "$ROOT"

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(native sanitize fuzz windows conformance package bench)

# Each stage runs in a session of its own under a time budget, so that a hung
# process (a Wine program, a wineserver) fails that stage instead of holding
# the whole run, and nothing a stage started outlives it.
run_budget=${KORVAN_RUN_BUDGET:-4800}
run_deadline=$(( $(date +%s) + run_budget ))
stage_budget() {
  case "$1" in
    native|package) echo 1200 ;;
    windows) echo 1500 ;;
    conformance) echo 900 ;;
    *) echo 720 ;;
  esac
}
run_stage() {
  local name=$1 script=$2 budget pid rc
  budget=${KORVAN_STAGE_BUDGET:-$(stage_budget "$name")}
  # The whole run stays inside its own budget too (CI stops a run at 90 min).
  local left=$(( run_deadline - $(date +%s) ))
  if [ "$left" -lt "$budget" ]; then budget=$left; fi
  if [ "$budget" -le 0 ]; then
    echo "stage $name: the run's budget of $run_budget s is spent; not started" >&2
    return 1
  fi
  setsid -w bash "$script" &
  pid=$!
  (
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$budget" &
    nap=$!
    wait "$nap"
    echo "stage $name: still running after its budget of $budget s; stopping it" >&2
    kill -TERM -- "-$pid" 2>/dev/null
    sleep 15 &
    nap=$!
    wait "$nap"
    kill -KILL -- "-$pid" 2>/dev/null
  ) &
  local watchdog=$!
  wait "$pid"
  rc=$?
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  kill -KILL -- "-$pid" 2>/dev/null
  stop_all_wineservers
  return "$rc"
}
stop_all_wineservers() {
  local prefix
  for prefix in "$ROOT"/build/*/wineprefix* "$ROOT"/build/*/*/wineprefix*; do
    [ -d "$prefix" ] || continue
    korvan_wine x86_64 stop "$prefix"
  done
}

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
  if run_stage "$s" "$script"; then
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
