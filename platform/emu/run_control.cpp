// run_control.cpp - the emulated host's run: Reset() and the options, the
// run's halt and its reason, Stop() and the spy.
#include "platform/emu/run_control.h"

#include <cstdio>
#include <cstdlib>

#include "platform/emu/host_state.h"
#include "platform/emu/segments.h"
#include "platform/emu/thread_guard.h"

namespace korvan::host {

void Halt(RunStatus status, std::string text) {
  State& g = HostState();
  if (g.halt != RunStatus::Ok) return;
  g.halt = status;
  detail::SetLastError(std::move(text));
}

void Reset(const Options& options) {
  // The thread first, then the epoch: a thread that read the old epoch
  // before it saw itself as the host's checks again on its next call.
  gHostThread.store(std::this_thread::get_id());
  detail::NewEpoch();
  gRuns.fetch_add(1, std::memory_order_relaxed);
  State& g = HostState();
  if (g.depth != 0) {
    std::fprintf(stderr, "korvan host: Reset() called inside a message loop\n");
    std::abort();
  }
  // The tables by handle keep their storage from run to run: made afresh,
  // they cost a run that loads a module once more than the load itself.
  TimerTable timers = std::move(g.timers);
  timers.Clear();
  std::vector<std::unique_ptr<Window>> windows = std::move(g.windows);
  for (std::size_t h = 0, left = g.windowCount; left != 0 && h < windows.size(); ++h) {
    if (windows[h]) {
      windows[h].reset();
      --left;
    }
  }
  g = State{};
  g.timers = std::move(timers);
  g.windows = std::move(windows);
  g.options = options;
  if (g.options.realTime && g.options.resolution == 0) {
    g.options.resolution = 1;
    detail::SetLastError(
        "resolution 0 (ideal timing) exists in virtual time only; real time uses 1 ms");
    std::fprintf(stderr, "korvan host: %s\n", g.lastError.c_str());
  }
  g.realStart = Clock::now();
  detail::ResetHeapRun(g.options.moveEveryCall);
}

const Options& GetOptions() {
  CheckThread("GetOptions");
  return HostState().options;
}

void SetFailAllocAfter(long n) {
  CheckThread("SetFailAllocAfter");
  HostState().options.failAllocAfter = n;
}

void SetTimerFailSpan(Millis from, Millis until) {
  CheckThread("SetTimerFailSpan");
  HostState().options.setTimerFailFrom = from;
  HostState().options.setTimerFailUntil = until;
}

void SetMaxTimers(unsigned n) {
  CheckThread("SetMaxTimers");
  HostState().options.maxTimers = n;
}

void SetMoveEveryCall(bool on) {
  CheckThread("SetMoveEveryCall");
  HostState().options.moveEveryCall = on;
  detail::SetHeapsMoveEveryCall(on);
}

void Stop() {
  CheckThread("Stop");
  Halt(RunStatus::Stopped, "the run was stopped by Stop()");
}

std::string LastError() {
  CheckThread("LastError");
  return HostState().lastError;
}

void SetSpy(Spy spy) {
  CheckThread("SetSpy");
  HostState().spy = std::move(spy);
}
}  // namespace korvan::host
