// timers.cpp - the emulated host's timers: SetTimer and KillTimer on the
// timer table, when a timer first fires (the burst tracker, platform/burst.h,
// on the host's tick grid), and the timers of a module that is unloaded.
#include "platform/emu/timers.h"

#include <vector>

#include "platform/emu/clock.h"
#include "platform/emu/host_state.h"
#include "platform/emu/thread_guard.h"
#include "platform/emu/timer_table.h"

namespace korvan::host {

namespace {

WORD NewTimerId() {
  State& g = HostState();
  for (;;) {
    const WORD id = g.nextTimerId;
    g.nextTimerId = id == 0xFFFF ? WORD{1} : static_cast<WORD>(id + 1);
    if (g.timers.Find(id) == kNoTimer) return id;
  }
}

// When a timer armed at `now` first fires. Its interval on, on the tick grid,
// with no minimum added; interval 0 by the burst rule, a client's (armed
// outside any callback) no sooner than on the grid, as any of its timers.
Millis FirstFire(Millis now, WORD interval, bool& continuesBurst) {
  const State& g = HostState();
  const unsigned resolution = g.options.resolution;
  const BurstArm arm = g.burst.Arm(interval, now, g.burst.InCallback(),
                                   [resolution](Millis t) { return TickAtOrAfter(t, resolution); });
  continuesBurst = arm.due == BurstDue::InBurst;
  return arm.dueMs;
}

// Out of the services' way: what only tests and refusals need.
[[gnu::noinline, gnu::cold]] void SpySetTimer(WORD wElapse, WORD result) {
  auto spy = HostState().spy.setTimer;  // a copy: the spy may replace itself
  spy(wElapse, result);
}

[[gnu::noinline, gnu::cold]] void SpyKillTimer(WORD wIDEvent) {
  auto spy = HostState().spy.killTimer;
  spy(wIDEvent);
}

[[gnu::noinline, gnu::cold]] void RefuseTimerWithWindow() {
  detail::SetLastError("SetTimer: only timers without a window and with a callback exist here");
}

}  // namespace

std::vector<TimerInfo> Timers() {
  CheckThread("Timers");
  std::vector<TimerInfo> out;
  const TimerTable& timers = HostState().timers;
  for (std::uint32_t i = timers.Oldest(); i != kNoTimer; i = timers.At(i).newer) {
    const Timer& t = timers.At(i);
    out.push_back({t.id, t.interval, t.armedAt, t.nextFire, t.proc});
  }
  return out;
}

namespace detail {

void KillTimersIn(const void* lo, const void* hi) {
  CheckThread("KillTimersIn");
  const auto a = reinterpret_cast<std::uintptr_t>(lo);
  const auto b = reinterpret_cast<std::uintptr_t>(hi);
  TimerTable& timers = HostState().timers;
  for (std::uint32_t i = timers.Oldest(); i != kNoTimer;) {
    const std::uint32_t next = timers.At(i).newer;
    const auto p = reinterpret_cast<std::uintptr_t>(timers.At(i).proc);
    if (p >= a && p < b) timers.Remove(i);
    i = next;
  }
}

}  // namespace detail

}  // namespace korvan::host

namespace korvan {

using host::HostState;

WORD SetTimer(HWND hwnd, WORD /*nIDEvent*/, WORD wElapse, TIMERPROC lpTimerFunc) {
  host::CheckThread("SetTimer");
  host::State& g = HostState();
  const host::Millis now = host::NowChecked();
  WORD result = 0;
  if (hwnd != 0 || lpTimerFunc == nullptr) [[unlikely]] {
    host::RefuseTimerWithWindow();
  } else if (now >= g.options.setTimerFailFrom && now < g.options.setTimerFailUntil) {
    // injected failure
  } else if (g.timers.Size() >= g.options.maxTimers || g.timers.Size() >= 0xFFFF) {
    // no timer left
  } else {
    result = host::NewTimerId();
    bool continuesBurst;
    const host::Millis first = host::FirstFire(now, wElapse, continuesBurst);
    g.timers.Add({result, wElapse, now, first, lpTimerFunc, 0, 0, continuesBurst});
  }
  if (g.spy.setTimer) [[unlikely]]
    host::SpySetTimer(wElapse, result);
  return result;
}

namespace host {

namespace {

BOOL KillIn(State& g, HWND hwnd, WORD wIDEvent) {
  if (hwnd != 0) return FALSE;
  const std::uint32_t slot = g.timers.Find(wIDEvent);
  if (slot == kNoTimer) return FALSE;
  g.timers.Remove(slot);
  return TRUE;
}

// A kill on a thread not yet checked in this epoch, or one a spy watches:
// out of line, so that the usual kill keeps nothing across a call.
[[gnu::noinline, gnu::cold]] BOOL KillTimerChecking(HWND hwnd, WORD wIDEvent) {
  CheckThread("KillTimer");
  State& g = HostState();
  if (g.spy.killTimer) SpyKillTimer(wIDEvent);
  return KillIn(g, hwnd, wIDEvent);
}

}  // namespace

}  // namespace host

BOOL KillTimer(HWND hwnd, WORD wIDEvent) {
  host::State& g = HostState();
  if (!host::ThreadChecked() || g.spy.killTimer) [[unlikely]]
    return host::KillTimerChecking(hwnd, wIDEvent);
  return host::KillIn(g, hwnd, wIDEvent);
}

}  // namespace korvan
