// host_state.h - everything one run of the emulated host has, from Reset()
// to the next Reset(), that its units (clock, timers, windows and messages,
// the loop, run control) share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/burst.h"
#include "platform/emu/host.h"
#include "platform/emu/timer_table.h"

namespace korvan::host {

#pragma GCC visibility push(hidden)

using Clock = std::chrono::steady_clock;

struct Posted {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

struct Window {
  WindowProc proc;
  unsigned calls = 0;      // calls of its procedure in progress
  bool destroyed = false;  // destroyed during one of them: freed when the last returns
};

// The deliveries of a burst's record. Cleared by count, so that a burst
// reuses what the ones before it grew.
class DeliveryList {
 public:
  const BurstDelivery* begin() const { return items_.data(); }
  const BurstDelivery* end() const { return items_.data() + count_; }
  void clear() { count_ = 0; }
  void release() {
    items_ = {};
    count_ = 0;
  }
  bool push_back(const BurstDelivery& d) {
    if (count_ == items_.size()) [[unlikely]]
      Grow();
    items_[count_++] = d;
    return true;
  }

 private:
  [[gnu::noinline, gnu::cold]] void Grow() {
    items_.resize(std::max<std::size_t>(16, 2 * items_.size()));
  }

  std::vector<BurstDelivery> items_;
  std::size_t count_ = 0;
};

using Burst = BurstRecord<DeliveryList>;

constexpr unsigned kNoCallback = ~0u;

struct State {
  Options options;
  Millis virtualNow = 0;
  Clock::time_point realStart = Clock::now();
  TimerTable timers;
  WORD nextTimerId = 1;
  // The live windows by handle: every 16-bit handle has a slot once the
  // first window is made, so a message finds its procedure with one index.
  std::vector<std::unique_ptr<Window>> windows;
  std::size_t windowCount = 0;
  WORD nextWindow = 0x0100;
  std::deque<Posted> posted;
  std::map<std::pair<Millis, std::uint64_t>, std::function<void()>> actions;
  std::uint64_t actionSeq = 0;
  unsigned callLevel = 0;      // procedure calls in progress
  bool innermostSent = false;  // the innermost of them came through SendMessage
  // The innermost timer callback in progress: its call level (kNoCallback
  // when none is), whether it has delivered, and its burst.
  unsigned callbackLevel = kNoCallback;
  bool callbackDelivered = false;
  Burst burst;
  std::vector<Burst> outerBursts;  // of callbacks that nested ones interrupt
  unsigned depth = 0;
  RunStatus halt = RunStatus::Ok;
  std::string lastError;
  Millis instant = 0;
  unsigned dispatchesAtInstant = 0;
  Spy spy;
};

// The one host: everything a run has, from Reset() to the next Reset(). A
// plain object rather than a function's static, so that a service reaches it
// without a guard check.
extern State gState;
inline State& HostState() { return gState; }

// Ends the run with `status`, the reason in LastError(); the first reason
// stays.
void Halt(RunStatus status, std::string text);

#pragma GCC visibility pop

}  // namespace korvan::host
