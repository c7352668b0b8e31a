// host_state.h - everything one run of the emulated host has, from Reset()
// to the next Reset(), that its units share, and the one setter of the
// run's last error.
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

#include "platform/emu/burst_list.h"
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
  // The timer callbacks in progress and their bursts; a callback's place is
  // its call level.
  Burst burst;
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

#pragma GCC visibility pop

namespace detail {

// Sets the text that LastError() returns: every unit's errors go through it.
void SetLastError(std::string text);

}  // namespace detail

}  // namespace korvan::host
