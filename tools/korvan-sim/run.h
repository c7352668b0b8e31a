// run.h - one run of a scenario through the KORVAN module on the emulated
// host: the trace as it happens, and the record for the summary and the
// timeline picture.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "record.h"
#include "scenario.h"

namespace korvan::sim {

// Exit statuses of korvan-sim.
inline constexpr int kExitRun = 1;  // the run could not be set up
inline constexpr int kExitMalformed = 2;
inline constexpr int kExitStuck = 3;
inline constexpr int kExitUndone = 4;  // `at` actions left undone at the end

// Dispatches (timer callbacks, window procedure calls and `at` actions) a
// virtual-time run may make before it is stopped as one that would go on
// without end. A million lines of trace take a few seconds.
inline constexpr std::uint64_t kDefaultMaxDispatches = 5'000'000;

struct RunOptions {
  bool spy = false;       // trace the library's timer calls too
  bool realTime = false;  // the real clock; lines flushed as they come
  std::uint64_t maxDispatches = kDefaultMaxDispatches;  // virtual time only; 0: none
  std::FILE* trace = stdout;                            // nullptr: the trace is not printed
  std::vector<std::string>* lines = nullptr;            // every trace line is kept here too
};

// Runs the scenario; fills `rec` (its stopReason says why a run stopped
// early). 0, kExitStuck when the run stopped early, or kExitRun with the
// reason in `error` when it could not be set up.
int RunScenario(const Scenario& sc, const RunOptions& options, RunRecord& rec, std::string& error);

}  // namespace korvan::sim
