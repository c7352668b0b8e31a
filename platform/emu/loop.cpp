// loop.cpp - the emulated host's message loop: what is due at one instant
// and in which order, the timer callbacks it runs (begun and ended in the
// burst tracker, platform/burst.h), nested loops, deadlines and the run's
// stall. Its services are the drivers' (host.h, "Message loop").
#include <algorithm>
#include <string>
#include <thread>

#include "platform/emu/clock.h"
#include "platform/emu/host_state.h"
#include "platform/emu/messages.h"
#include "platform/emu/run_control.h"
#include "platform/emu/thread_guard.h"

namespace korvan::host {

namespace {

// How far behind the clock the dwTime of a strict timer callback is.
constexpr DWORD kStaleTimerTime = 30'000;

// A timer callback in progress, at its own call level, begun and ended in
// the burst tracker; `armedInBurst` is its timer's mark, which the begin
// spends.
class CallbackScope {
 public:
  CallbackScope(Millis now, bool& armedInBurst)
      : call_(false),
        outer_(HostState().burst.BeginCallback(armedInBurst, now, HostState().callLevel,
                                               [](Millis t) { return TickAfter(t); })) {}
  ~CallbackScope() { HostState().burst.EndCallback(outer_); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  CallScope call_;  // first: the callback's level is the one inside it
  Burst::Interrupted outer_;
};

class DepthScope {
 public:
  DepthScope() { ++HostState().depth; }
  ~DepthScope() { --HostState().depth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};

enum class Due { Nothing, Action, Message, Timer };

Due NextDue(Millis now, std::uint32_t& timerSlot) {
  State& g = HostState();
  if (!g.actions.empty() && g.actions.begin()->first.first <= now) return Due::Action;
  if (!g.posted.empty()) return Due::Message;
  // The earliest due; of those due together, the oldest.
  timerSlot = kNoTimer;
  for (std::uint32_t i = g.timers.Oldest(); i != kNoTimer; i = g.timers.At(i).newer) {
    const Timer& t = g.timers.At(i);
    if (t.nextFire <= now &&
        (timerSlot == kNoTimer || t.nextFire < g.timers.At(timerSlot).nextFire))
      timerSlot = i;
  }
  return timerSlot != kNoTimer ? Due::Timer : Due::Nothing;
}

[[gnu::noinline, gnu::cold]] void SpyTimerCallback(TIMERPROC proc, WORD id) {
  auto spy = HostState().spy.timerCallback;  // a copy: the spy may replace itself
  spy(proc, id);
}

[[gnu::noinline, gnu::cold]] void HaltStalled(Millis now) {
  Halt(RunStatus::Stalled,
       "virtual time cannot advance: " + std::to_string(kMaxDispatchesPerInstant) +
           " dispatches at run time " + std::to_string(now) +
           " ms (a timer of interval 0 at resolution 0 re-arms at the same instant forever)");
}

// One dispatch of whatever is due now; false when nothing is.
bool DispatchOne() {
  State& g = HostState();
  const Millis now = NowChecked();
  std::uint32_t ti = kNoTimer;
  const Due due = NextDue(now, ti);
  if (due == Due::Nothing) return false;

  if (!g.options.realTime) {
    if (now != g.instant) {
      g.instant = now;
      g.dispatchesAtInstant = 0;
    }
    if (++g.dispatchesAtInstant > kMaxDispatchesPerInstant) [[unlikely]] {
      HaltStalled(now);
      return true;
    }
  }

  switch (due) {
    case Due::Action: {
      auto node = g.actions.extract(g.actions.begin());
      CallScope scope(false);
      node.mapped()();
      break;
    }
    case Due::Message: {
      const Posted m = g.posted.front();
      g.posted.pop_front();
      if (Window* w = FindWindow(m.hwnd)) {
        ProcCall call(*w, false);
        w->proc(m.hwnd, m.message, m.wParam, m.lParam);
      }
      break;
    }
    case Due::Timer: {
      Timer& t = g.timers.At(ti);
      // Re-armed before the call, so a callback that kills it leaves none.
      t.nextFire = NextRepeat(now, t.interval);
      const WORD id = t.id;
      const TIMERPROC proc = t.proc;
      if (g.spy.timerCallback) [[unlikely]]
        SpyTimerCallback(proc, id);
      const DWORD dwNow = static_cast<DWORD>(g.options.startTick + now);
      // Looked up again: the spy may have grown the table.
      CallbackScope scope(now, g.timers.At(ti).continuesBurst);
      if (!g.options.strictTimerCallbacks) {
        proc(0, WM_TIMER, static_cast<INT16>(id), dwNow);
        break;
      }
      const WORD result = proc(0, WM_TIMER, static_cast<INT16>(id), dwNow - kStaleTimerTime);
      if (result != 1)
        Halt(RunStatus::Stopped, "timer callback " + std::to_string(id) + " returned " +
                                     std::to_string(result) + " at run time " +
                                     std::to_string(now) + " ms, not 1");
      break;
    }
    case Due::Nothing:
      break;
  }
  return true;
}

RunStatus Loop(Millis until, bool pendingOnly) {
  State& g = HostState();
  if (g.halt != RunStatus::Ok) return g.halt;
  if (g.depth >= kMaxLoopDepth) {
    Halt(RunStatus::TooDeep, "message loops nested deeper than " + std::to_string(kMaxLoopDepth));
    return g.halt;
  }
  DepthScope depth;
  for (;;) {
    if (g.halt != RunStatus::Ok) return g.halt;
    // A procedure that was busy past the deadline has moved the clock on:
    // whatever has fallen due since then belongs to a later loop, so this
    // one ends, even though work is due now.
    if (NowChecked() > until) return RunStatus::Ok;
    if (DispatchOne()) continue;
    const Millis now = NowChecked();
    if (pendingOnly || now >= until) return RunStatus::Ok;
    Millis next = until;
    if (!g.actions.empty()) next = std::min(next, g.actions.begin()->first.first);
    for (std::uint32_t i = g.timers.Oldest(); i != kNoTimer; i = g.timers.At(i).newer)
      next = std::min(next, g.timers.At(i).nextFire);
    if (next <= now) continue;
    if (g.options.realTime) {
      // In steps of at most an hour, so that a far deadline cannot overflow.
      const Millis wake = std::min<Millis>(next, now + 3'600'000);
      std::this_thread::sleep_until(g.realStart +
                                    std::chrono::milliseconds(static_cast<std::int64_t>(wake)));
    } else {
      g.virtualNow = next;
    }
  }
}

}  // namespace

RunStatus RunUntil(Millis until) {
  CheckThread("RunUntil");
  return Loop(until, false);
}

RunStatus RunFor(Millis duration) {
  CheckThread("RunFor");
  return Loop(Now() + duration, false);
}

RunStatus RunPending() {
  CheckThread("RunPending");
  return Loop(Now(), true);
}

unsigned LoopDepth() {
  CheckThread("LoopDepth");
  return HostState().depth;
}

void At(Millis t, std::function<void()> action) {
  CheckThread("At");
  State& g = HostState();
  if (!action) return;
  g.actions.emplace(std::make_pair(t, ++g.actionSeq), std::move(action));
}

}  // namespace korvan::host
