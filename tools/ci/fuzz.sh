#!/usr/bin/env bash
# Stage fuzz: the two libFuzzer harnesses (tests/fuzz) built with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer (the fuzz preset), each run
# for a bounded time from its seeds in the repository, with its rate in
# inputs per second printed: the library fuzzer (call sequences against the
# model, 60 s) and the scenario fuzzer (korvan-sim's input, 30 s). A crash, a
# sanitizer report, a difference from the model or a run past its end fails
# the stage; the failing input is kept in build/fuzz/artifacts.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"
need_build_tools
need_pkgs clang libclang-rt-14-dev

seconds=${KORVAN_FUZZ_SECONDS:-60}
scenario_seconds=${KORVAN_SCENARIO_FUZZ_SECONDS:-30}

step "fuzz: build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$JOBS" --target korvan_fuzz korvan_scenario_fuzz KORVAN

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one fuzzer for a bounded time: fuzz NAME SECONDS SCRATCH SEEDS [FLAG...].
# New inputs go to the scratch corpus; the repository's seeds are only read.
# Leaks are looked for once, when the process ends (LeakSanitizer through
# ASAN_OPTIONS), not by running again every input that keeps memory.
fuzz() {
  local name=$1 secs=$2 work=$3 seeds=$4 log
  shift 4
  log=build/fuzz/$name.log
  rm -rf "$work"
  mkdir -p "$work"
  step "fuzz: $name for $secs s"
  if ! build/fuzz/bin/$name -max_total_time="$secs" -timeout=30 -detect_leaks=0 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$@" "$work" "$seeds" \
      >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $name FAILED; the failing input is in $artifacts" >&2
    return 1
  fi
  grep -E '^#[0-9]+ +DONE' "$log" || true
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "fuzz: $name: $runs inputs in $secs s, $rate inputs/s"
}

seeds=build/fuzz/scenario-seeds
rm -rf "$seeds"
mkdir -p "$seeds"
cp examples/*.scn tests/sim/scenarios/*.scn "$seeds"/

status=0
fuzz korvan_fuzz "$seconds" build/fuzz/corpus-run tests/fuzz/corpus || status=1
fuzz korvan_scenario_fuzz "$scenario_seconds" build/fuzz/scenario-run "$seeds" -max_len=4096 ||
  status=1
exit $status
