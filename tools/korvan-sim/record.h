// record.h - what a korvan-sim run leaves behind for the summary and the
// timeline picture.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scenario.h"

namespace korvan::sim {

// One run of a `schedule` action: one schedule of the library (or a failed
// attempt at one).
struct Instance {
  int slot = 0;
  int run = 1;             // how many times this ID's action has run, this one included
  std::string label;       // the ID, with "#run" from the second run on
  std::string window;      // as the action names it
  std::uint64_t hwnd = 0;  // the window handle as a number
  std::uint16_t message = 0, wParam = 0;
  std::int32_t lParam = 0;
  std::uint16_t delay = 0, flags = 0;
  std::uint16_t handle = 0;  // 0: ScheduleMessage failed
  Millis created = 0;
  std::optional<Millis> deleted;
  bool deletedInDelivery = false;  // by a procedure that a delivery runs
  std::vector<Millis> deliveries;
  std::vector<bool> sent;  // per delivery
};

struct Span {
  enum Kind { Busy, Pump } kind = Busy;
  Millis from = 0, to = 0;
  unsigned depth = 0;  // Pump: depth of the nested loop
  std::string window;  // whose procedure, empty for an `at` action
};

struct Note {
  Millis t = 0;
  std::string text;
};

struct TimerCall {
  Millis t = 0;
  enum Kind { Callback, Armed, ArmFailed, Killed } kind = Callback;
  std::uint16_t interval = 0;
  bool skipped = false;  // Callback: entered while a delivery was in progress
};

struct RunRecord {
  const Scenario* scenario = nullptr;
  Host host = Host::Emulated;
  bool realTime = false;
  unsigned resolution = 1;  // the emulated host's
  std::uint32_t startTick = 0;
  Millis end = 0;
  std::string stopReason;  // empty when the run reached its end
  // `at` actions due by the end that the run never reached: a procedure
  // busy across the end, or (korvan-sim.exe, in real time) more calls than
  // the run had time for.
  std::size_t undoneActions = 0;
  std::vector<Instance> instances;
  std::vector<Span> spans;
  std::vector<Note> notes;  // destroys and the like
  std::vector<TimerCall> timer;
  std::size_t unmatched = 0;  // deliveries no schedule accounts for
};

// "1120 ms in virtual time on the emulated host, resolution 1": how long the
// run took, on which host, and the grid its due times fell on.
std::string RunText(const RunRecord& rec);
// The summary's end column: "running", "deleted at T" (" in a delivery"),
// or "ScheduleMessage returned 0".
std::string EndText(const Instance& in);
void WriteSummary(const RunRecord& rec, std::FILE* out);
void WriteSvg(const RunRecord& rec, std::ostream& out);

}  // namespace korvan::sim
