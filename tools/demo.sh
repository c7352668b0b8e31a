#!/usr/bin/env bash
# The live demo: builds the project and runs examples/demo.scn on the real
# clock through korvan-sim, printing each delivery as it happens. The
# timeline picture of the run is written next to the build.
#   bash tools/demo.sh [more korvan-sim options]
set -eu
source "$(dirname "${BASH_SOURCE[0]}")/ci/lib.sh"
cd "$ROOT"

step "build"
need_build_tools
cmake --preset default >/dev/null
cmake --build --preset default -j"$JOBS"

svg="$ROOT/build/default/demo.svg"
step "korvan-sim --realtime examples/demo.scn"
echo "time (ms) and event; 'recv' lines are the deliveries, posted or sent"
echo
build/default/bin/korvan-sim --realtime --svg "$svg" "$@" examples/demo.scn
echo
echo "The timeline of this run is in $svg (open it in a browser)."
echo "Other scenarios: examples/*.scn; the format: docs/korvan-sim.md"
