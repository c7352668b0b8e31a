// messages.h - the emulated host's windows and their messages: finding a
// window by handle, and the record of each procedure call in progress.
#pragma once

#include "platform/emu/host_state.h"

namespace korvan::host {

#pragma GCC visibility push(hidden)

// Marks a procedure call in progress as sent or dispatched from the loop.
class CallScope {
 public:
  explicit CallScope(bool sent) : outerSent_(HostState().innermostSent) {
    State& g = HostState();
    g.innermostSent = sent;
    ++g.callLevel;
  }
  ~CallScope() {
    State& g = HostState();
    --g.callLevel;
    g.innermostSent = outerSent_;
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  bool outerSent_;
};

inline Window* FindWindow(HWND hwnd) {
  const State& g = HostState();
  return hwnd < g.windows.size() ? g.windows[hwnd].get() : nullptr;
}

void FreeDestroyedWindow(Window* w);

// A call of a window's procedure: the window outlives it even when the
// procedure destroys it.
class ProcCall {
 public:
  ProcCall(Window& w, bool sent) : call_(sent), window_(w) { ++w.calls; }
  ~ProcCall() {
    if (--window_.calls == 0 && window_.destroyed) [[unlikely]]
      FreeDestroyedWindow(&window_);
  }
  ProcCall(const ProcCall&) = delete;
  ProcCall& operator=(const ProcCall&) = delete;

 private:
  CallScope call_;
  Window& window_;
};

#pragma GCC visibility pop

}  // namespace korvan::host
