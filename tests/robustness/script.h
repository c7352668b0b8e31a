// script.h - the operations a robustness run applies, and the events it
// records. The same script drives the library on the emulated host and the
// reference model; their event logs are compared step by step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvan::robust {

// Window slots. Slots 0..kMaxWindows-1 are created at the start of a run;
// kNeverWindow stands for a handle that was never a window.
inline constexpr int kMaxWindows = 4;
inline constexpr std::uint8_t kNeverWindow = 0xFF;

// Which schedule an operation names. Resolved when it runs, from what both
// sides know: how many schedules were issued, which one is being delivered,
// and which one was deleted last.
enum class TargetKind : std::uint8_t {
  Serial,       // the schedule issued as number (value mod issued)
  Newest,       // the last one issued
  Oldest,       // the first one issued
  Self,         // the one being delivered (Newest outside a delivery)
  LastDeleted,  // the last one a delete stopped (0 when none)
  Zero,         // handle 0
  Bogus,        // a value that is not a handle issued in this run
};

struct Target {
  TargetKind kind = TargetKind::Zero;
  std::uint16_t value = 0;
};

struct ScheduleArgs {
  std::uint8_t window = 0;  // slot, or kNeverWindow
  std::uint16_t delay = 0;
  std::uint16_t flags = 0;
  std::uint16_t salt = 0;  // varies message, wParam and lParam
};

// ScheduleLoop schedules and then runs a nested loop: the new schedule arms
// the timer, so callbacks arrive while the delivery is still in progress.
enum class ReactKind : std::uint8_t { None, Delete, Schedule, Query, Loop, Busy, ScheduleLoop };

// What a window procedure does when a scheduled message is sent to it.
struct Reaction {
  ReactKind kind = ReactKind::None;
  Target target{};
  ScheduleArgs sched{};
  std::uint16_t ms = 0;
};

enum class OpKind : std::uint8_t {
  Schedule,
  Delete,
  Query,
  Advance,    // run the message loop for ms
  Busy,       // time passes with no loop running
  Destroy,    // destroy window slot
  Arm,        // window slot reacts to its next `shots` sent deliveries (-1: all)
  FailAlloc,  // on: every allocation fails from now; off: allocations work
  FailTimer,  // SetTimer fails for the next ms of run time
};

struct Op {
  OpKind kind = OpKind::Query;
  ScheduleArgs sched{};
  Target target{};
  std::uint32_t ms = 0;
  std::uint8_t window = 0;
  Reaction reaction{};
  std::int16_t shots = 0;
  bool on = false;
};

struct Config {
  std::uint32_t startTick = 0;
  unsigned resolution = 1;  // 0, 1 or 55
  int windows = 2;
};

struct Sequence {
  Config cfg{};
  std::vector<Op> ops;
};

// --- Events ------------------------------------------------------------------

enum class EvKind : std::uint8_t { Deliver, Return, SetTimer, KillTimer, Callback };

enum class RetKind : std::uint8_t { Schedule, Delete, Query, Destroy };

struct Event {
  EvKind kind = EvKind::Return;
  std::uint64_t t = 0;  // run time
  // Deliver: window slot, message, wParam, lParam, sent, InScheduledMessage.
  // Return: ret, value (Schedule: 1 for a handle, 0 for none).
  // SetTimer: value = interval, ok = armed. KillTimer: ok = the live timer.
  std::uint8_t window = 0;
  std::uint16_t message = 0;
  std::uint16_t wParam = 0;
  std::int32_t lParam = 0;
  bool sent = false;
  bool inScheduled = false;
  RetKind ret = RetKind::Query;
  std::int32_t value = 0;
  bool ok = false;

  bool operator==(const Event&) const = default;
};

using Log = std::vector<Event>;

std::string Describe(const Event& e);
std::string Describe(const Op& op);
std::string Describe(const Config& cfg);

// --- Shared helpers ----------------------------------------------------------

// The message, wParam and lParam of schedule number `serial`. The low 16 bits
// of lParam carry the serial, so that a window procedure knows which
// schedule it is receiving.
struct Message {
  std::uint16_t message;
  std::uint16_t wParam;
  std::int32_t lParam;
};
Message MessageFor(std::uint32_t serial, std::uint16_t salt);
inline std::uint32_t SerialOf(std::int32_t lParam) {
  return static_cast<std::uint32_t>(lParam) & 0xFFFFu;
}

// A resolved target: a schedule by serial, or a raw handle value.
struct Resolved {
  bool isSerial = false;
  std::uint32_t serial = 0;
  bool zero = false;  // raw value 0
  std::uint16_t bogus = 0;
};
// lastDeleted < 0: none yet; self < 0: not inside a delivery.
Resolved Resolve(const Target& t, std::uint32_t issued, long self, long lastDeleted);

// Small deterministic generator (splitmix64).
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t Below(std::uint32_t n) {
    return n == 0 ? 0 : static_cast<std::uint32_t>(Next() % n);
  }
  bool Chance(unsigned percent) { return Below(100) < percent; }
};

}  // namespace korvan::robust
