#!/bin/bash
# Writes the golden traces afresh from a built korvan-sim. Review every
# change by hand before committing it: a golden trace is only worth keeping
# when each line agrees with the library's documented behaviour.
#   tests/sim/update-golden.sh build/default/bin/korvan-sim
set -euo pipefail
sim=${1:?usage: $0 path/to/korvan-sim}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
for scn in "$root"/examples/*.scn "$here"/scenarios/*.scn; do
  name=$(basename "$scn" .scn)
  "$sim" --no-summary "$scn" >"$here/golden/$name.trace"
  if [ -e "$here/golden/$name.spy.trace" ]; then
    "$sim" --spy --no-summary "$scn" >"$here/golden/$name.spy.trace"
  fi
done
git -C "$root" diff --stat -- tests/sim/golden
# The emulated host's saved traces that the packages ship (the docs'
# pictures, docs/compare/, come from KORVAN_DOC_PICTURES=1 bash tools/test.sh
# conformance, which records the Windows runs they are made of).
cd "$root"
for name in two-schedules nested-loop slow-procedure; do
  settings=()
  [ "$name" = two-schedules ] && settings=(--resolution 1)
  "$sim" "${settings[@]}" --no-summary --save-trace "examples/emulated/$name.trace" \
    "examples/$name.scn" >/dev/null
done
git -C "$root" diff --stat -- examples/emulated
