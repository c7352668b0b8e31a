// handover.cpp - sent deliveries to windows of this process, made on each
// window's own thread.
//
// The work (schedule, window, message, parameters) goes into the record of
// the window's thread (handover_record.h), and a carrier is sent to the
// thread: WM_NULL with the library's mark and this copy's own tag, by
// SendNotifyMessageW, so it is a sent message from another thread and
// reaches the thread wherever a SendMessage would, ahead of posted
// messages. Whatever receives it takes the work that was pending at that
// moment, inside the library lock, and calls each procedure on that very
// thread, as a plain call (so data-carrying messages work as well; see
// CallProcedure). A delete drops work that no thread has taken: taking it
// is the moment a delivery begins.
//
// What receives it: the first time work is handed to a thread, a
// WH_CALLWNDPROC hook of the library's on that thread, which sees the
// carrier sent to the client's window. Once it has run its first carrier's
// work, the hook makes the library's own window on the thread (a
// message-only STATIC whose procedure the library takes over) and takes
// itself off: later carriers go to that window, whose procedure runs the
// work, so no hook of the library's is left on the thread (under Wine each
// call of a hook chain costs two requests to the wineserver, for every
// carrier and for every message the client sends between its own windows),
// and no hook of the client's can hide a carrier from it. A thread that
// cannot have the window (a WH_CBT hook refuses it) keeps the hook, and one
// whose window goes (the client destroys it) gets the hook again. Anything
// else that passes the hook or the window, another copy's carrier and a
// client's own WM_NULL among them, goes on to the older hooks or to the
// window's own procedure.
//
// A carrier is always sent from a thread other than the window's (sent to a
// window of the calling thread it would run at once, inside the lock): one
// owed by the window's own thread, or owed while a delivery runs or within
// the carrier gap after it, is sent by the library's thread, which serves
// the hand-over on every turn (ServeHandOver).
//
// The thread's frames in the library's code (the hook, the window's
// procedure) are counted by that code in a cell of the thread's record, so
// a thread that ends anywhere, inside a delivery or inside an older hook
// that the library's passed a message on to, takes its frames with it when
// its record is dropped.
#include "platform/win/handover.h"

#include <windows.h>

#include <atomic>
#include <new>

#include "platform/win/clock.h"
#include "platform/win/heap_list.h"
#include "platform/win/library_lock.h"
#include "platform/win/library_wake.h"

namespace korvan::win {
namespace {

// A window thread of this process the library hands work to.
struct WindowThread {
  ::DWORD id;
  HANDLE handle;  // SYNCHRONIZE: tells when it ended, and keeps its id from reuse
  HHOOK hook;     // nullptr once removed, until work is handed over again
  HandOverRecord<HeapList<Work>, HeapBits> handOver;
};

// All inside the library lock.
HeapList<WindowThread> windowThreads;
bool carriersOwed = false;                       // some record may owe a carrier
bool libraryThreadAwaitsEnd = false;             // no timer is left: its end waits for this work
UINT carrierMark = 0;                            // the carrier's wParam; lParam is CarrierTag()
::DWORD deliveryDepthSlot = TLS_OUT_OF_INDEXES;  // per thread: scheduled deliveries it is inside
::DWORD framesSlot = TLS_OUT_OF_INDEXES;         // per thread: its record's HookFrames
// Counts the frames of a thread that could not find its record (the lock
// was lost with a thread killed inside it, and the library with it).
HookFrames uncounted;
// The procedure of the library's windows before the library took it over:
// the STATIC class's, the same for every one. Read without the lock.
std::atomic<::LONG_PTR> staticProcedure{0};

// This copy's own: another copy of the library in the process has its own
// static data at another address.
::LPARAM CarrierTag() { return reinterpret_cast<::LPARAM>(&carrierMark); }

bool ThreadEnded(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

WindowThread* FindWindowThread(::DWORD id) {
  for (auto& thread : windowThreads)
    if (thread.id == id) return &thread;
  return nullptr;
}

HookFrames* NewFrames() {
  void* cell = HeapAlloc(GetProcessHeap(), 0, sizeof(HookFrames));
  return cell != nullptr ? new (cell) HookFrames : nullptr;
}

void Release(WindowThread& thread) {
  CloseHandle(thread.handle);
  thread.handOver.Release();
  HeapFree(GetProcessHeap(), 0, thread.handOver.frames);
}

// The thread found ended: its record goes, with everything it held (work,
// proof, frames in the hook's code: nobody returns into an ended thread).
void SweepEndedThreads() {
  windowThreads.erase_if([](WindowThread& thread) {
    if (!ThreadEnded(thread.handle)) return false;
    Release(thread);
    return true;
  });
}

uintptr_t DeliveryDepth() { return reinterpret_cast<uintptr_t>(TlsGetValue(deliveryDepthSlot)); }
void SetDeliveryDepth(uintptr_t depth) {
  TlsSetValue(deliveryDepthSlot, reinterpret_cast<LPVOID>(depth));
}

::LRESULT CALLBACK CallWndProcHook(int code, ::WPARAM sameThread, ::LPARAM lParam);
::LRESULT CALLBACK LibraryWindowProc(::HWND hwnd, ::UINT message, ::WPARAM wParam, ::LPARAM lParam);

// Only while the library's thread runs, which removes the hooks before it
// ends and so before the module can go. A thread with the library's window
// needs none.
bool Hook(WindowThread& thread, bool libraryThreadRuns) {
  if (thread.hook != nullptr || thread.handOver.libraryWindow != nullptr) return true;
  if (!libraryThreadRuns) return false;
  thread.hook = SetWindowsHookExW(WH_CALLWNDPROC, &CallWndProcHook, nullptr, thread.id);
  thread.handOver.hooked = thread.hook != nullptr;
  return thread.hook != nullptr;
}

// A known record is taken as it is: the window was found on that thread, so
// the thread has not ended, and the record's handle keeps its id from being
// given to another. (Asking the system would cost a request per delivery;
// asking whether a window of this process is still the thread's costs none.)
WindowThread* WindowThreadFor(::DWORD id, bool libraryThreadRuns) {
  if (WindowThread* known = FindWindowThread(id)) {
    auto& record = known->handOver;
    if (record.libraryWindow != nullptr &&
        GetWindowThreadProcessId(record.libraryWindow, nullptr) != id)
      record.WindowLost();
    return Hook(*known, libraryThreadRuns) ? known : nullptr;
  }
  if (!libraryThreadRuns) return nullptr;
  HANDLE handle = OpenThread(SYNCHRONIZE, FALSE, id);
  if (handle == nullptr) return nullptr;
  SweepEndedThreads();
  WindowThread made{id, handle, nullptr, {}};
  made.handOver.frames = NewFrames();
  if (made.handOver.frames == nullptr || !windowThreads.push_back(made)) {
    Release(made);
    return nullptr;
  }
  return Hook(windowThreads.back(), libraryThreadRuns) ? &windowThreads.back() : nullptr;
}

bool SendCarrier(::HWND window) {
  return SendNotifyMessageW(window, WM_NULL, carrierMark, CarrierTag()) != 0;
}

// Does what a transition's step says. A carrier that the library's window
// cannot take (it went since it was asked after) goes to the work's window
// and the hook, installed again.
void Apply(WindowThread& thread, const HandOverStep& step, bool libraryThreadRuns) {
  auto& record = thread.handOver;
  if (step.sendCarrier) {
    bool sent = SendCarrier(step.window);
    if (!sent && step.window == record.libraryWindow) {
      record.WindowLost();
      if (!record.pending.empty() && Hook(thread, libraryThreadRuns)) {
        record.carrierWindow = record.pending.front().hwnd;
        sent = SendCarrier(record.carrierWindow);
      }
    }
    record.CarrierSent(sent);
  }
  if (step.wakeLibraryThread) WakeLibraryThread();
  if (record.carrier == CarrierState::Owed) carriersOwed = true;
}

// The window's procedure, called as SendMessageW calls it for a window of
// the calling thread, less the WH_CALLWNDPROC hooks: the library's own hook
// may be among them, and under Wine a hook chain costs three requests to the
// wineserver, which made a thread with a backlog of sent deliveries (100 of
// 10 ms) fall to half of what SetTimer delivers. A window destroyed since
// the work was handed over has no procedure any more; a handle that names
// a window of another thread now (given again after its window went) is
// not called on this one, which SendMessageW would have sent it to.
void CallProcedure(const Work& work) {
  if (GetWindowThreadProcessId(work.hwnd, nullptr) != GetCurrentThreadId()) return;
  const auto procedure = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(work.hwnd, GWLP_WNDPROC));
  if (procedure != nullptr)
    CallWindowProcW(procedure, work.hwnd, work.message, work.wParam, work.lParam);
}

// The delivery begins: its work leaves the table, inside the lock.
Work TakeWork(WindowThread& thread) {
  CheckHoldsLibrary("TakeWork");
  return thread.handOver.BeginDelivery();
}

// On a window thread, for its own carrier: runs the work that was pending
// when it came, one delivery after another, none inside another.
void RunPendingWork() {
  // The lock is held only for bounded work: one that cannot be had within
  // the bound was lost with a thread killed inside a call, and so is the
  // library.
  if (!EnterLibrary()) return;
  const ::DWORD self = GetCurrentThreadId();
  WindowThread* thread = FindWindowThread(self);
  if (thread == nullptr) {
    LeaveLibrary();
    return;
  }
  std::size_t left = thread->handOver.TakeCarrier();
  if (thread->handOver.running) {  // the outer delivery takes it once it has returned
    LeaveLibrary();
    return;
  }
  for (; left != 0 && !thread->handOver.pending.empty(); --left) {
    const Work work = TakeWork(*thread);
    LeaveLibrary();
    SetDeliveryDepth(1);
    CallProcedure(work);
    SetDeliveryDepth(0);
    EnterLibraryWaiting();
    thread = FindWindowThread(self);  // the table may have moved meanwhile
    if (thread == nullptr) {          // the module is being unloaded
      LeaveLibrary();
      return;
    }
    thread->handOver.EndDelivery(ClockMs());
  }
  Apply(*thread, thread->handOver.AfterDeliveries(libraryThreadAwaitsEnd), true);
  LeaveLibrary();
}

// On a hooked window thread, after its first own carrier's work: the
// library's window, made outside the lock (creating a window runs the
// thread's WH_CBT hooks). The hook comes off first, so that the messages
// that make the window pass no hook of the library's (under Wine, three
// requests each): only this thread calls it, and it is inside it, so no
// call of it can begin later, and this frame is counted. A thread that
// cannot have the window is hooked again. Asked once while the library's
// thread runs.
void MakeLibraryWindow() {
  if (!EnterLibrary()) return;
  const ::DWORD self = GetCurrentThreadId();
  WindowThread* thread = FindWindowThread(self);
  const bool wanted = thread != nullptr && thread->hook != nullptr &&
                      !thread->handOver.windowAsked && !thread->handOver.running;
  HHOOK hook = nullptr;
  if (wanted) {
    thread->handOver.windowAsked = true;
    hook = thread->hook;
    thread->hook = nullptr;
  }
  LeaveLibrary();
  if (!wanted) return;
  UnhookWindowsHookEx(hook);
  // A child of the message-only parent: made without the sizes and the
  // monitor a top-level window is given, and without telling its parent.
  ::HWND made = CreateWindowExW(WS_EX_NOPARENTNOTIFY, L"STATIC", nullptr, WS_CHILD, 0, 0, 0, 0,
                                HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (made != nullptr) {
    // This thread handles no message between the two calls, so the
    // procedure is never called before its predecessor is known.
    staticProcedure = GetWindowLongPtrW(made, GWLP_WNDPROC);
    SetWindowLongPtrW(made, GWLP_WNDPROC, reinterpret_cast<::LONG_PTR>(&LibraryWindowProc));
  }
  EnterLibraryWaiting();
  thread = FindWindowThread(self);
  // The library's thread took the thread off meanwhile: it is on its way out.
  const bool ending = thread == nullptr || !thread->handOver.hooked;
  HHOOK stale = nullptr;
  if (!ending && made != nullptr) {
    stale = thread->hook;  // a hand-over of a later run of the library's thread hooked it again
    thread->hook = nullptr;
    Apply(*thread, thread->handOver.WindowMade(made), true);
  } else if (!ending) {
    // Hook keeps one that a hand-over put on meanwhile, rather than a second.
    Hook(*thread, true);
    Apply(*thread, thread->handOver.HookedAgain(thread->hook != nullptr), true);
  }
  LeaveLibrary();
  if (stale != nullptr) UnhookWindowsHookEx(stale);
  if (ending && made != nullptr) {
    SetWindowLongPtrW(made, GWLP_WNDPROC, staticProcedure);
    DestroyWindow(made);
  }
}

// The calling thread's frames cell: looked up in its record, inside the
// lock, the first time the thread passes the hook in a load, and kept in
// its TLS slot after that. The thread is not yet counted while it looks, but
// it handles no message meanwhile, so it cannot have answered a proof.
HookFrames* FramesOfThisThread() {
  if (auto* frames = static_cast<HookFrames*>(TlsGetValue(framesSlot))) return frames;
  if (HoldsLibrary()) return nullptr;
  HookFrames* frames = &uncounted;
  if (EnterLibrary()) {
    WindowThread* thread = FindWindowThread(GetCurrentThreadId());
    frames = thread != nullptr ? thread->handOver.frames : nullptr;
    LeaveLibrary();
  }
  if (frames != nullptr) TlsSetValue(framesSlot, frames);
  return frames;
}

::LRESULT CALLBACK CallWndProcHook(int code, ::WPARAM sameThread, ::LPARAM lParam) {
  HookFrames* frames = FramesOfThisThread();
  if (frames != nullptr) EnterHook(*frames);
  const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
  // The window's procedure gets the carrier too, as WM_NULL, which it ignores.
  const bool own = code == HC_ACTION && KindOf(sent->message, sent->wParam, sent->lParam,
                                               carrierMark, CarrierTag()) == CarrierKind::Own;
  if (own) {
    RunPendingWork();
    MakeLibraryWindow();
  }
  // The library's own carrier is its own business: the hooks installed
  // before the library's are not shown it (under Wine, passing it on would
  // cost a request to the system for every carrier). Everything else goes
  // on.
  const ::LRESULT result = own ? 0 : CallNextHookEx(nullptr, code, sameThread, lParam);
  if (frames != nullptr) LeaveHook(*frames);
  return result;
}

// The procedure of the library's window: its carriers run the work pending;
// everything else goes to the STATIC procedure. A WM_CLOSE closes it only
// with the library's mark and tag (the library's own, after it gave the
// procedure back, or through a procedure of somebody else's put in front of
// the library's): whoever else sends it one, another process among them,
// would only send the thread back to the hook.
::LRESULT CALLBACK LibraryWindowProc(::HWND hwnd, ::UINT message, ::WPARAM wParam,
                                     ::LPARAM lParam) {
  HookFrames* frames = FramesOfThisThread();
  if (frames != nullptr) EnterHook(*frames);
  ::LRESULT result = 0;
  const bool marked = wParam == carrierMark && lParam == CarrierTag();
  if (message == WM_NULL && marked) {
    RunPendingWork();
  } else if (message != WM_CLOSE || marked) {
    const auto previous = reinterpret_cast<WNDPROC>(staticProcedure.load());
    result = previous != nullptr ? CallWindowProcW(previous, hwnd, message, wParam, lParam)
                                 : DefWindowProcW(hwnd, message, wParam, lParam);
  }
  if (frames != nullptr) LeaveHook(*frames);
  return result;
}

// The library's procedure given back to its window, from the library's
// thread (a window of another thread of this process): false when a
// procedure of somebody else's is in front of it now.
bool GiveProcedureBack(::HWND window) {
  if (GetWindowLongPtrW(window, GWLP_WNDPROC) != reinterpret_cast<::LONG_PTR>(&LibraryWindowProc))
    return false;
  SetWindowLongPtrW(window, GWLP_WNDPROC, staticProcedure);
  return true;
}

}  // namespace

bool HandOverWork(std::uint32_t threadId, const Work& work, bool libraryThreadRuns,
                  bool onLibraryThread) {
  CheckHoldsLibrary("HandOver");
  WindowThread* thread = WindowThreadFor(threadId, libraryThreadRuns);
  if (thread == nullptr) return false;
  auto& record = thread->handOver;
  // Only a carrier on its way is asked after. Its window must still be one
  // of that thread: a handle given again to a window of another thread
  // (a 16-bit handle names whatever window holds its slot now) does not
  // bring back the carrier that went with the old one.
  const bool carrierWindowAlive =
      record.carrier != CarrierState::Sent ||
      GetWindowThreadProcessId(record.carrierWindow, nullptr) == thread->id;
  bool taken = false;
  const HandOverStep step = record.HandOver(work, threadId == GetCurrentThreadId(), onLibraryThread,
                                            carrierWindowAlive, ClockMs(), taken);
  Apply(*thread, step, libraryThreadRuns);
  return taken;
}

void ForgetWork(korvan::HLOCAL hSchedule) {
  CheckHoldsLibrary("ForgetWork");
  for (auto& thread : windowThreads) thread.handOver.Forget(hSchedule);
}

bool InDelivery() { return deliveryDepthSlot != TLS_OUT_OF_INDEXES && DeliveryDepth() != 0; }

std::uint64_t ServeHandOver(bool timersArmed) {
  CheckHoldsLibrary("ServeHandOver");
  libraryThreadAwaitsEnd = !timersArmed;
  if (!carriersOwed) return 0;
  const std::uint64_t nowMs = ClockMs();
  std::uint64_t serveAtMs = 0;
  bool stillOwed = false;
  for (auto& thread : windowThreads) {
    auto& record = thread.handOver;
    Apply(thread, record.Turn(nowMs, serveAtMs), true);
    // One owed while a delivery runs is owed again when that ends.
    stillOwed = stillOwed || (record.carrier == CarrierState::Owed && !record.running);
  }
  carriersOwed = stillOwed;
  return serveAtMs;
}

bool HandOverHoldsWork() {
  CheckHoldsLibrary("HandOverHoldsWork");
  SweepEndedThreads();
  for (const auto& thread : windowThreads)
    if (thread.handOver.HoldsWork()) return true;
  return false;
}

void UnhookAll(ProofSender prove) {
  CheckHoldsLibrary("Unhook");
  for (auto& thread : windowThreads) {
    auto& record = thread.handOver;
    const ::HWND own = record.libraryWindow;
    // A thread that took its hook off to make its window is still hooked.
    if (!record.hooked && own == nullptr) continue;
    if (thread.hook != nullptr) UnhookWindowsHookEx(thread.hook);
    thread.hook = nullptr;
    const ::HWND window = record.Unhook();
    if (own != nullptr && GetWindowThreadProcessId(own, nullptr) == thread.id) {
      // The proof closes the window: its thread handles the WM_CLOSE after
      // every message it began before the procedure was given back, and
      // the STATIC procedure destroys it. A procedure of somebody else's in
      // front of the library's may still call it: the window then holds
      // the module until it is gone.
      if (!GiveProcedureBack(own)) record.HoldWindow(own);
      record.ProofSent(prove(own, WM_CLOSE, carrierMark, CarrierTag()));
    } else if (window != nullptr && window != own && IsWindow(window)) {
      // Without a window of the thread that it still has, the unhook's poll
      // is the thread's grace.
      record.ProofSent(prove(window, WM_NULL, 0, 0));
    }
  }
}

void ProofCameBack(std::uintptr_t token) {
  CheckHoldsLibrary("ProofCameBack");
  for (auto& thread : windowThreads)
    if (token != 0 && thread.handOver.proof == token) thread.handOver.Proved();
}

bool ProofsAwaited() {
  CheckHoldsLibrary("ProofsAwaited");
  for (const auto& thread : windowThreads)
    if (thread.handOver.proof != 0) return true;
  return false;
}

bool HookCodeHeld() {
  CheckHoldsLibrary("HookCodeHeld");
  bool held = false;
  for (auto& thread : windowThreads) {
    auto& record = thread.handOver;
    if (record.heldWindow != nullptr && !IsWindow(record.heldWindow)) record.HeldWindowGone();
    held = held || record.HoldsHookCode();
  }
  return held;
}

bool SetUpHandOver() {
  carrierMark = RegisterWindowMessageW(L"KorvanDeliveryPending");
  deliveryDepthSlot = TlsAlloc();
  framesSlot = TlsAlloc();
  carriersOwed = false;
  libraryThreadAwaitsEnd = false;
  return carrierMark != 0 && deliveryDepthSlot != TLS_OUT_OF_INDEXES &&
         framesSlot != TLS_OUT_OF_INDEXES;
}

void TearDownHandOver() {
  // Only a load whose thread never ran gets here with a hook on, and none
  // with a window whose procedure is the library's: the thread's end gave
  // every one back.
  for (auto& thread : windowThreads) {
    if (thread.hook != nullptr) UnhookWindowsHookEx(thread.hook);
    thread.hook = nullptr;
    if (thread.handOver.libraryWindow != nullptr) GiveProcedureBack(thread.handOver.libraryWindow);
  }
  // A window thread may be on its way out of the hook's code (this one too,
  // when a scheduled delivery frees the module).
  const auto* own = framesSlot != TLS_OUT_OF_INDEXES
                        ? static_cast<HookFrames*>(TlsGetValue(framesSlot))
                        : nullptr;
  const auto othersInHook = [&] {
    for (const auto& thread : windowThreads)
      if (thread.handOver.frames != own && thread.handOver.FramesInHook() != 0) return true;
    return false;
  };
  for (int i = 0; i < 1000 && othersInHook(); ++i) Sleep(1);
  for (auto& thread : windowThreads) Release(thread);
  windowThreads.release();
  for (::DWORD* slot : {&deliveryDepthSlot, &framesSlot}) {
    if (*slot != TLS_OUT_OF_INDEXES) TlsFree(*slot);
    *slot = TLS_OUT_OF_INDEXES;
  }
}

}  // namespace korvan::win
