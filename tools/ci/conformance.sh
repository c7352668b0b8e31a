#!/usr/bin/env bash
# Stage conformance: korvan-sim.exe runs each scenario of tests/sim/scenarios
# and examples that the DLL can run, and about 60 random ones per
# architecture, against the real KORVAN.DLL under 64-bit and then 32-bit
# Wine; tools/ci/conformance.py holds every run against the emulated host's
# run of the same scenario in virtual time. The random scenarios come from
# one seed, printed; KORVAN_CONFORMANCE_SEED=N repeats a run. Then the x64
# runs of the three examples that run on both hosts are drawn by
# `korvan-sim --compare --svg` and rendered with rsvg-convert;
# KORVAN_DOC_PICTURES=1 writes them, with the traces they are made from,
# into docs/compare/ (tests/sim checks that each picture there is what its
# trace makes).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

step "conformance: tools"
need_build_tools
need_windows_tools
need_pkgs python3 librsvg2-bin

step "conformance: the emulated host's korvan-sim (ci preset)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$JOBS" --target korvan-sim KORVAN

seed=${KORVAN_CONFORMANCE_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
echo "seed $seed (KORVAN_CONFORMANCE_SEED=$seed bash tools/test.sh conformance repeats this run)"

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() {
  korvan_wine x86_64 stop "$ROOT/build/windows/wineprefix"
  korvan_wine i686 stop "$ROOT/build/windows-i686/wineprefix"
}
trap stop_wine EXIT

# The examples that run on both hosts: two-schedules at resolution 1 (its
# file's 0 is the emulated host's), the nested loop, the slow procedure.
# Each is run by korvan-sim.exe, which saves its trace, then drawn from
# the source tree's top, so that the picture names examples/NAME.scn.
compare_pictures() {
  local loader=$1 out="$ROOT/build/windows/compare" name settings rc
  mkdir -p "$out"
  for name in two-schedules nested-loop slow-procedure; do
    settings=()
    [ "$name" = two-schedules ] && settings=(--resolution 1)
    rc=0
    (cd "$ROOT/build/windows/bin" && timeout -k 5 60 "$loader" ./korvan-sim.exe "${settings[@]}" \
      --save-trace "$out/$name.windows.trace" "$ROOT/examples/$name.scn" >/dev/null 2>&1) || rc=$?
    if [ "$rc" -ne 0 ]; then
      echo "conformance: korvan-sim.exe $name exited with status $rc" >&2
      return 1
    fi
    # The trace names the scenario by its file name, so the docs' copy is
    # made from the same file.
    build/ci/bin/korvan-sim "${settings[@]}" --compare "$out/$name.windows.trace" \
      --svg "$out/$name.svg" "examples/$name.scn" >"$out/$name.compare.txt" || rc=$?
    if [ "$rc" -ne 0 ]; then
      echo "conformance: korvan-sim --compare $name exited with status $rc:" >&2
      cat "$out/$name.compare.txt" >&2
      return 1
    fi
    rsvg-convert -o "$out/$name.png" "$out/$name.svg"
    echo "$name: $(tail -1 "$out/$name.compare.txt"); $out/$name.png"
    if [ "${KORVAN_DOC_PICTURES:-0}" = 1 ]; then
      mkdir -p docs/compare
      cp "$out/$name.windows.trace" "$out/$name.svg" docs/compare/
    fi
  done
}

status=0
for arch in x64 x86; do
  case $arch in
    x64) preset=windows machine=x86_64 winearch=win64 offset=0 ;;
    x86) preset=windows-i686 machine=i686 winearch=win32 offset=1 ;;
  esac
  step "conformance $arch: korvan-sim.exe ($preset preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$JOBS" --target korvan-sim
  # One prefix and one persistent wineserver for every run of the
  # architecture (the prefix the preset's tests use). The server refuses to
  # start when one already serves the prefix, which is as good.
  export WINEPREFIX=$ROOT/build/$preset/wineprefix WINEARCH=$winearch
  loader=$(korvan_wine "$machine" loader)
  mkdir -p "$WINEPREFIX"
  timeout 30 "$(korvan_wine "$machine" server)" -p </dev/null >/dev/null 2>&1 || true
  timeout 120 "$loader" wineboot.exe -i </dev/null >/dev/null 2>&1 ||
    echo "wineboot -i failed (status $?); the runs will show what is wrong"

  step "conformance $arch: scenarios under Wine against the emulated host"
  # Runs in real time: no more at once than there are cores for them (at most
  # 6), or a run's deliveries wait behind the others' starts.
  timeout -k 10 240 python3 tools/ci/conformance.py --arch "$arch" --seed $((seed + offset)) \
    --jobs $((JOBS < 6 ? JOBS : 6)) \
    --sim "$ROOT/build/ci/bin/korvan-sim" --exe "$ROOT/build/$preset/bin/korvan-sim.exe" \
    --wine "$loader" --work "$ROOT/build/$preset/conformance" \
    tests/sim/scenarios/*.scn examples/*.scn || status=1
  if [ "$arch" = x64 ]; then
    step "conformance x64: pictures of both hosts' runs (korvan-sim --compare --svg)"
    compare_pictures "$loader" || status=1
  fi
  korvan_wine "$machine" stop "$WINEPREFIX"
done
exit $status
