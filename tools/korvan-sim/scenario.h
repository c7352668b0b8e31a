// scenario.h - the scenario file of korvan-sim: settings, windows, reactions
// of window procedures, timed events and the end of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvan::sim {

using Millis = std::uint64_t;

// A malformed scenario: where ("FILE:LINE", or the option), and what is
// wrong.
struct ParseError : std::runtime_error {
  ParseError(std::string at, const std::string& what)
      : std::runtime_error(what), where(std::move(at)) {}
  std::string where;
};

// A window as an action names it: one of the scenario's windows, or a raw
// handle value.
struct WindowRef {
  int index = -1;  // into Scenario::windows; -1 for a raw value
  std::uint16_t raw = 0;
  std::string text;  // as written
};

enum class ActionKind { Schedule, Delete, DeleteHandle, Query, Destroy, Busy, Pump };

struct Action {
  ActionKind kind = ActionKind::Query;
  int line = 0;
  int slot = -1;     // Schedule, Delete: the schedule ID's index
  WindowRef window;  // Schedule, Destroy
  std::uint16_t message = 0;
  std::uint16_t wParam = 0;
  std::int32_t lParam = 0;
  std::uint16_t delay = 0;
  std::uint16_t flags = 0;
  std::uint16_t value = 0;  // DeleteHandle
  Millis ms = 0;            // Busy, Pump
};

// `on NAME MSG ACTION`: what a window procedure does after recording MSG.
struct Reaction {
  int window = 0;
  std::uint16_t message = 0;
  Action action;
};

// `at T ACTION`.
struct Event {
  Millis time = 0;
  Action action;
};

// Everything a setting line or option can change. Unset fields keep the
// host's defaults.
struct Settings {
  std::optional<unsigned> resolution;
  std::optional<std::uint32_t> clock;
  std::optional<long> heap;
  std::optional<long> failAllocAfter;
  std::optional<std::pair<Millis, Millis>> setTimerFails;
  std::optional<unsigned> maxTimers;
};

// A line that only one host can run: where it is, and the setting or
// directive it gives.
struct HostLine {
  std::string where;
  std::string what;
};

struct Scenario {
  std::string file;
  Settings settings;
  std::vector<std::string> windows;
  std::vector<int> windowThread;       // per window: index into threads, -1 the main thread
  std::vector<std::string> threads;    // `thread NAME`, in order
  std::vector<HostLine> emulatedOnly;  // settings that only the emulated host honours
  std::vector<HostLine> threadLines;   // `thread` and `window NAME on THREAD`
  std::vector<std::string> slots;      // schedule IDs, in order of first appearance
  std::vector<Reaction> reactions;
  std::vector<Event> events;
  Millis runUntil = 0;
};

// A setting given on the command line: `--name value...` becomes the
// setting line "name value..."; `where` names it in errors.
struct OptionLine {
  std::string where;
  std::string text;
};

// Parses a whole scenario, then the command-line settings, which override
// the file's (a window that the file already has is kept as it is). Throws
// ParseError for the first fault.
Scenario ParseScenario(const std::string& file, const std::string& text,
                       const std::vector<OptionLine>& options = {});

// The hosts a scenario can run on.
enum class Host { Emulated, Windows };

// Refuses (ParseError at its line) the first line that `host` cannot run:
// threads on the emulated host, which has one; on Windows the settings that
// only the emulated host honours (resolution, clock, heap, fail-alloc-after,
// settimer-fails, max-timers).
void RequireHost(const Scenario& sc, Host host);

// How many values the setting option `--name` takes (`on` takes its whole
// line as one); -1 when it is not a setting.
int SettingArity(const std::string& name);

}  // namespace korvan::sim
