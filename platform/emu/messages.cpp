// messages.cpp - the emulated host's windows and their messages: windows by
// handle, the posted queue, and PostMessage and SendMessage.
#include "platform/emu/messages.h"

#include <cstdio>
#include <memory>

#include "platform/emu/thread_guard.h"

namespace korvan::host {

namespace {

// More posted messages than this means a runaway producer; PostMessage fails.
constexpr std::size_t kMaxPosted = 1u << 20;

}  // namespace

// Called by the last ProcCall to end on a window that DestroyWindow has already taken out of the
// table; nothing else owns it by then.
void FreeDestroyedWindow(Window* w) { delete w; }

HWND CreateWindow(WindowProc proc) {
  CheckThread("CreateWindow");
  State& g = HostState();
  if (!proc) {
    detail::SetLastError("CreateWindow: no window procedure");
    return 0;
  }
  // Handles run from 1 to 0xFFFF, so below this count the search further down is sure to find a
  // free slot.
  if (g.windowCount >= 0xFFFF) {
    detail::SetLastError("CreateWindow: no window handles left");
    return 0;
  }
  if (g.windows.empty()) g.windows.resize(0x10000);
  HWND h;
  // The counter moves on past each handle given out and wraps from 0xFFFF to 1, since 0 means
  // failure; a destroyed window's handle is therefore not reused at once.
  do {
    h = g.nextWindow;
    g.nextWindow = h == 0xFFFF ? HWND{1} : static_cast<HWND>(h + 1);
  } while (g.windows[h]);
  g.windows[h] = std::make_unique<Window>();
  g.windows[h]->proc = std::move(proc);
  ++g.windowCount;
  return h;
}

BOOL DestroyWindow(HWND hwnd) {
  CheckThread("DestroyWindow");
  State& g = HostState();
  if (FindWindow(hwnd) == nullptr) return FALSE;
  std::unique_ptr<Window>& slot = g.windows[hwnd];
  // With two nested calls running, `calls` is 2: the slot is emptied now, so FindWindow fails at
  // once, and the window is freed when the outer call brings the count to 0.
  if (slot->calls != 0) {
    // Its procedure is running: the last of its calls to return frees it.
    slot->destroyed = true;
    static_cast<void>(slot.release());
  } else {
    slot.reset();
  }
  --g.windowCount;
  // Otherwise a later window given the same handle would receive them.
  std::erase_if(g.posted, [hwnd](const Posted& m) { return m.hwnd == hwnd; });
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  CheckThread("IsWindow");
  return FindWindow(hwnd) != nullptr ? TRUE : FALSE;
}

BOOL InSendMessage() {
  CheckThread("InSendMessage");
  // Only the innermost call counts: inside a posted message or timer callback run by a nested loop
  // this is FALSE, even if a sent message is being handled further out.
  return HostState().innermostSent ? TRUE : FALSE;
}

}  // namespace korvan::host

namespace korvan {

using host::HostState;

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  host::CheckThread("PostMessage");
  host::State& g = HostState();
  // Noted before the checks, so a post that then fails is passed on too.
  g.burst.Note({hwnd, message, wParam, lParam, false}, g.callLevel);
  if (host::FindWindow(hwnd) == nullptr) return FALSE;
  if (g.posted.size() >= host::kMaxPosted) {
    host::detail::SetLastError("PostMessage: the message queue is full");
    std::fprintf(stderr, "korvan host: %s\n", g.lastError.c_str());
    return FALSE;
  }
  g.posted.push_back({hwnd, message, wParam, lParam});
  return TRUE;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  host::CheckThread("SendMessage");
  host::State& g = HostState();
  // Must come before ProcCall, which raises callLevel: the level noted is the sender's, not the
  // receiving procedure's.
  g.burst.Note({hwnd, message, wParam, lParam, true}, g.callLevel);
  host::Window* w = host::FindWindow(hwnd);
  if (w == nullptr) return 0;
  // Keeps `w` and its running `proc` alive if the procedure destroys its own window.
  host::ProcCall call(*w, true);
  return w->proc(hwnd, message, wParam, lParam);
}

}  // namespace korvan
