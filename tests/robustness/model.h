// model.h - the reference model: what the library and the emulated host are
// meant to do, as plain data. No heap, no handles, no locks: a schedule is
// known by its serial (the order in which it was issued) and the queue is an
// array of serials.
#pragma once

#include <array>
#include <cstdint>

#include "tests/robustness/script.h"

namespace korvan::robust {

inline constexpr int kModelEntries = 4096;
inline constexpr int kModelPosted = 4096;

struct ModelEntry {
  std::uint16_t wFlags = 0;  // as stored: low 8 bits
  std::uint16_t wDelay = 0;
  std::uint32_t dwStart = 0;
  std::uint8_t window = 0;
  Message msg{};
};

struct ModelPosted {
  std::uint8_t window;
  Message msg;
};

// What one timer callback handed over: the burst rule compares these.
struct ModelDelivery {
  std::uint8_t window;
  Message msg;
  bool sent;
};

struct ModelWindow {
  bool alive = false;
  Reaction reaction{};
  std::int16_t shots = 0;  // -1: every delivery
};

struct Model {
  Config cfg{};
  std::uint64_t now = 0;  // run time

  // Library state.
  std::array<ModelEntry, kModelEntries> entries{};
  std::uint32_t issued = 0;
  std::array<std::uint16_t, kModelEntries> queue{};  // serials, head first
  int queueLen = 0;
  bool haveTimer = false;  // wTimer nonzero
  bool inUse = false;      // bInUse

  // Host state: the one timer, posted messages, windows, faults.
  std::uint16_t timerInterval = 0;
  std::uint64_t timerArmedAt = 0;
  std::uint64_t timerNext = 0;
  // The burst rule: a timer armed with interval 0 by a callback whose burst
  // is not spent fires at once, as part of that burst, and so does one a
  // client arms before the tick after the burst's start; a burst is spent by
  // a callback that delivers nothing or delivers what an earlier one of the
  // burst delivered, and its next interval 0 then waits for that tick.
  bool timerContinues = false;
  int callbackDepth = 0;           // timer callbacks in progress
  bool callbackDelivered = false;  // by the innermost of them
  bool burstBegun = false;         // none has, since Start
  std::uint64_t burstStart = 0;
  bool burstSpent = false;
  std::array<ModelDelivery, kModelEntries + 1> burstDelivered{};
  int burstBase = 0;  // where the present burst's record starts
  int burstLen = 0;
  std::array<ModelPosted, kModelPosted> posted{};
  int postedHead = 0;
  int postedLen = 0;
  std::array<ModelWindow, kMaxWindows> windows{};
  bool allocFails = false;
  std::uint64_t timerFailFrom = 0;
  std::uint64_t timerFailUntil = 0;
  bool lastSetTimerFailed = false;

  long lastDeleted = -1;
  // What the runs went through, for the summaries (never reset by Start).
  struct Stats {
    std::uint64_t skippedCallbacks = 0;  // arrived during a delivery
    std::uint64_t idleCallbacks = 0;     // found the head not yet due
    std::uint64_t emptyCallbacks = 0;    // found the queue empty
    std::uint64_t failedSetTimer = 0;
    std::uint64_t failedSchedule = 0;
    std::uint64_t lostDeliveries = 0;  // to a window that does not exist
  } stats;
  // Dispatches one run of the loop may make before the model gives up on
  // it ever becoming idle (a procedure that always takes longer than the
  // periods); `runaway` then stays set.
  std::uint64_t dispatchBudget = 20'000'000;
  bool runaway = false;
  long allocLimit = -1;  // schedules the heap holds, once known; -1 unknown
  Log* log = nullptr;

  // The model of a run starting at run time `start` (0 after a host reset).
  void Start(const Config& c, std::uint64_t start, Log* l);

  // Client calls. Schedule gives the serial or -1; allocOk is whether the
  // heap can supply a record (false when allocations are made to fail).
  long Schedule(const ScheduleArgs& a, bool allocOk);
  bool Delete(const Resolved& r);
  bool Query() const { return inUse; }
  bool Destroy(int slot);
  void RunFor(std::uint64_t ms) { RunUntil(now + ms); }
  void Busy(std::uint64_t ms) { now += ms; }
  void Arm(int slot, const Reaction& r, std::int16_t shots);
  void FailTimer(std::uint64_t ms) {
    timerFailFrom = now;
    timerFailUntil = now + ms;
  }

  void Apply(const Op& op);  // one operation of a script, as a client does it

  bool AllocOk() const {
    return !allocFails && (allocLimit < 0 || issued < static_cast<std::uint32_t>(allocLimit));
  }

  // Observations.
  std::uint32_t Tick() const { return static_cast<std::uint32_t>(cfg.startTick + now); }
  bool Queued(std::uint32_t serial) const;
  // When the timer fires again after firing at `firedAt`.
  std::uint64_t FireTime(std::uint64_t firedAt, std::uint16_t interval) const;
  // When a timer armed at `armedAt` first fires (and whether it continues
  // the present burst).
  std::uint64_t FirstFireTime(std::uint64_t armedAt, std::uint16_t interval, bool& continues) const;

 private:
  void AddEntry(std::uint32_t serial);
  void RemoveEntry(std::uint32_t serial);
  void SetQueueTimer();
  void TimerFunc();
  void Deliver(std::uint32_t serial);
  void NoteDelivery(const ModelDelivery& d);
  std::uint64_t OnGrid(std::uint64_t t) const;
  std::uint64_t TickAfter(std::uint64_t t) const;
  void React(int slot, std::uint32_t self);
  void RunUntil(std::uint64_t until);
  void Emit(const Event& e) {
    if (log) log->push_back(e);
  }
};

}  // namespace korvan::robust
