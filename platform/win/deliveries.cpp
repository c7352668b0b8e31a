// deliveries.cpp - posted and sent deliveries.
//
// Sent, to a window of this process: the work (schedule, window, message,
// parameters) goes into the table of the window's thread, and a carrier is
// sent to the window: WM_NULL with the library's mark, by SendNotifyMessageW,
// so it is a sent message from another thread and reaches the window
// wherever a SendMessage would, ahead of posted messages. A WH_CALLWNDPROC
// hook of that thread, installed by the library the first time work is
// handed to it, sees the carrier as the thread receives it, takes the work
// that was pending at that moment from the table, inside the library lock,
// and calls each procedure on that very thread, as a plain call (so
// data-carrying messages work as well; see CallProcedure). A delete drops
// work that no thread has taken: taking it is the moment a delivery
// begins. A carrier from anybody else only makes the hook look at its
// table. At most one piece of work per schedule waits in a thread's table:
// a thread that handles no sent message loses the deliveries that come
// meanwhile, as a window that is gone does.
//
// A carrier is always sent from a thread other than the window's (sent to a
// window of the calling thread it would run the hook at once, inside the
// lock): work handed over by the window's own thread, and leftovers, owe
// their carrier to the library's thread, which sends it on its next turn.
// No carrier goes to a thread while a delivery runs on it, nor within
// kCarrierGapMs after one has returned: a thread whose procedure is slower
// than its period would otherwise take one carrier after another inside the
// same PeekMessage or GetMessage and never get back to its own loop.
//
// The hooks are removed by the library's thread before it ends, which is
// before the module can be unmapped: each hooked thread is then sent a
// proof (WM_NULL with a callback), and the thread ends only once every
// proof came back or its thread ended, and no thread is inside the hook's
// code. A thread that took the hook's address from the system just before
// the unhook has called it before it handles any later message.
//
// Sent, to a window of another process: SendMessageCallbackW, with at most
// one answer awaited per thread of the other process; a delivery to a
// thread whose answer is awaited fails quietly. A message that only goes
// synchronously is sent with SendMessageTimeoutW, bounded by kSendWaitMs;
// a thread that lets it time out is then sent WM_NULL with a callback and
// treated as awaited until it answers that.
#include "platform/win/deliveries.h"

#include <windows.h>

#include <algorithm>

#include "platform/win/clock.h"
#include "platform/win/heap_list.h"
#include "platform/win/library_lock.h"
#include "platform/win/timer_thread.h"

namespace korvan::win {
namespace {

struct Work {
  korvan::HLOCAL schedule;
  ::HWND hwnd;
  ::UINT message;
  ::WPARAM wParam;
  ::LPARAM lParam;
};

// A window thread of this process the library hands work to.
struct WindowThread {
  ::DWORD id;
  HANDLE handle;  // SYNCHRONIZE: tells when it ended, and keeps its id from reuse
  HHOOK hook;     // nullptr once removed, until work is handed over again
  HeapList<Work> pending;
  bool carrierSent;  // a carrier is on its way to carrierWindow
  bool carrierOwed;  // for the library's thread to send
  ::HWND carrierWindow;
  std::uint64_t carrierNotBeforeMs;  // the gap after its last delivery
  unsigned running;                  // deliveries taken and not yet returned
  LONG framesInHook;                 // the thread's frames in the hook's code while one runs
  ULONG_PTR proof;                   // the unhook's proof awaited from it, 0 when none
};

// An answer awaited from a thread of another process, or the proof of a
// thread of this process that it has left the hook's reach.
struct AwaitedAnswer {
  ::DWORD target;
  ::DWORD sender;
  ULONG_PTR token;
};

// All inside the library lock.
HeapList<WindowThread> windowThreads;
HeapList<AwaitedAnswer> awaited;
ULONG_PTR lastToken = 0;
UINT carrierMark = 0;  // the carrier's wParam; lParam is kCarrierTag
constexpr ::LPARAM kCarrierTag = 0x4B4F52;
::DWORD deliveryDepthSlot = TLS_OUT_OF_INDEXES;  // per thread: scheduled deliveries it is inside
::DWORD hookDepthSlot = TLS_OUT_OF_INDEXES;      // per thread: its frames in the hook's code
LONG threadsInHook = 0;                          // frames of all threads in the hook's code
// While the library's thread waits for proofs or for a thread to leave the
// hook's code, it looks again this often.
constexpr WORD kProofPollMs = 10;
WORD proofPollTimer = 0;
constexpr WORD kCarrierGapMs = 1;
WORD carrierGapTimer = 0;

bool ThreadEnded(HANDLE thread) { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

bool ThreadIdEnded(::DWORD id) {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
  if (thread == nullptr) return true;
  const bool ended = ThreadEnded(thread);
  CloseHandle(thread);
  return ended;
}

WindowThread* FindWindowThread(::DWORD id) {
  for (auto& thread : windowThreads)
    if (thread.id == id) return &thread;
  return nullptr;
}

void Release(WindowThread& thread) {
  if (thread.hook != nullptr) UnhookWindowsHookEx(thread.hook);
  CloseHandle(thread.handle);
  thread.pending.release();
}

void DropProof(ULONG_PTR token) {
  awaited.erase_if([&](const AwaitedAnswer& answer) { return answer.token == token; });
}

// Drops the records of threads that have ended (their hooks went with them).
void SweepEndedThreads() {
  windowThreads.erase_if([](WindowThread& thread) {
    if (!ThreadEnded(thread.handle)) return false;  // nobody returns into an ended thread
    if (thread.proof != 0) DropProof(thread.proof);
    // It ended inside a delivery: its frames in the hook will never leave.
    if (thread.running != 0) InterlockedExchangeAdd(&threadsInHook, -thread.framesInHook);
    CloseHandle(thread.handle);
    thread.pending.release();
    return true;
  });
}

uintptr_t Depth(::DWORD slot) { return reinterpret_cast<uintptr_t>(TlsGetValue(slot)); }
void SetDepth(::DWORD slot, uintptr_t depth) { TlsSetValue(slot, reinterpret_cast<LPVOID>(depth)); }
uintptr_t DeliveryDepth() { return Depth(deliveryDepthSlot); }
void SetDeliveryDepth(uintptr_t depth) { SetDepth(deliveryDepthSlot, depth); }

::LRESULT CALLBACK CallWndProcHook(int code, ::WPARAM sameThread, ::LPARAM lParam);

// Only while the library's thread runs, which removes the hooks before it
// ends and so before the module can go.
bool Hook(WindowThread& thread) {
  if (thread.hook != nullptr) return true;
  if (!TimerThreadRunning()) return false;
  thread.hook = SetWindowsHookExW(WH_CALLWNDPROC, &CallWndProcHook, nullptr, thread.id);
  return thread.hook != nullptr;
}

// A known record is taken as it is: the window was found on that thread, so
// the thread has not ended, and the record's handle keeps its id from being
// given to another. (Asking the system would cost a request per delivery.)
WindowThread* WindowThreadFor(::DWORD id) {
  if (WindowThread* known = FindWindowThread(id)) return Hook(*known) ? known : nullptr;
  HANDLE handle = OpenThread(SYNCHRONIZE, FALSE, id);
  if (handle == nullptr) return nullptr;
  SweepEndedThreads();
  if (!windowThreads.push_back({id, handle, nullptr, {}, false, false, nullptr, 0, 0, 0, 0})) {
    CloseHandle(handle);
    return nullptr;
  }
  return Hook(windowThreads.back()) ? &windowThreads.back() : nullptr;
}

void SendCarrier(WindowThread& thread, ::HWND hwnd) {
  thread.carrierSent = SendNotifyMessageW(hwnd, WM_NULL, carrierMark, kCarrierTag) != 0;
  thread.carrierWindow = thread.carrierSent ? hwnd : nullptr;
  thread.carrierOwed = false;
}

bool CarrierMayGo(const WindowThread& thread) {
  return thread.running == 0 && ClockMs() >= thread.carrierNotBeforeMs;
}

// Sent from the window's own thread, the carrier would run the hook at once.
void CarrierFor(WindowThread& thread, ::HWND hwnd) {
  if (thread.id != GetCurrentThreadId() && CarrierMayGo(thread)) {
    SendCarrier(thread, hwnd);
    return;
  }
  thread.carrierOwed = true;
  thread.carrierWindow = hwnd;
  if (thread.running == 0) WakeTimerThread();  // else the delivery's end wakes it
}

// Hands a sent delivery to the thread of a window of this process.
bool HandOver(::DWORD threadId, const Work& work) {
  WindowThread* thread = WindowThreadFor(threadId);
  if (thread == nullptr) return false;
  const bool alreadyPending =
      work.schedule != 0 &&
      std::any_of(thread->pending.begin(), thread->pending.end(),
                  [&](const Work& waiting) { return waiting.schedule == work.schedule; });
  if (!alreadyPending && !thread->pending.push_back(work)) return false;
  // A carrier that went to a window destroyed since is lost with it.
  if (!thread->carrierOwed && (!thread->carrierSent || !IsWindow(thread->carrierWindow)))
    CarrierFor(*thread, work.hwnd);
  return !alreadyPending;
}

// The window's procedure, called as SendMessageW calls it for a window of
// the calling thread, less the WH_CALLWNDPROC hooks: the library's own hook
// is among them, and under Wine a hook chain costs three requests to the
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

// On a window thread, for a carrier it received: runs the work that was
// pending when it came, one delivery after another, none inside another.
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
  thread->carrierSent = false;
  if (DeliveryDepth() != 0) {
    // Inside a scheduled delivery (a message loop that its procedure runs):
    // the outer delivery takes this work once it has returned.
    LeaveLibrary();
    return;
  }
  for (size_t left = thread->pending.size(); left != 0 && !thread->pending.empty(); --left) {
    const Work work = thread->pending.front();
    thread->pending.erase(thread->pending.begin());
    ++thread->running;
    thread->framesInHook = static_cast<LONG>(Depth(hookDepthSlot));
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
    --thread->running;
    thread->carrierNotBeforeMs = ClockMs() + kCarrierGapMs;
  }
  // The library's thread is woken only when it has something to do here:
  // a carrier owed (CarrierFor wakes it), or, without a timer armed, its
  // end, which waits for this work. A wake for nothing costs a request to
  // the system per delivery.
  if (!thread->pending.empty() && !thread->carrierSent && !thread->carrierOwed)
    CarrierFor(*thread, thread->pending.front().hwnd);
  else if (thread->carrierOwed || !TimersArmed())
    WakeTimerThread();
  LeaveLibrary();
}

::LRESULT CALLBACK CallWndProcHook(int code, ::WPARAM sameThread, ::LPARAM lParam) {
  InterlockedIncrement(&threadsInHook);
  SetDepth(hookDepthSlot, Depth(hookDepthSlot) + 1);
  const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
  // The window's procedure gets the carrier too, as WM_NULL, which it ignores.
  const bool carrier = code == HC_ACTION && sent->message == WM_NULL &&
                       sent->lParam == kCarrierTag && carrierMark != 0 &&
                       sent->wParam == carrierMark;
  if (carrier) RunPendingWork();
  // The carrier is the library's own business: the hooks installed before
  // the library's are not shown it (under Wine, passing it on would cost a
  // request to the system for every carrier).
  const ::LRESULT result = carrier ? 0 : CallNextHookEx(nullptr, code, sameThread, lParam);
  SetDepth(hookDepthSlot, Depth(hookDepthSlot) - 1);
  InterlockedDecrement(&threadsInHook);
  return result;
}

void CALLBACK AnswerArrived(::HWND, ::UINT, ULONG_PTR token, ::LRESULT) {
  // On the thread that sent, outside the lock; a late answer clears its mark
  // all the same, and only its own.
  EnterLibraryWaiting();
  awaited.erase_if([&](const AwaitedAnswer& answer) { return answer.token == token; });
  LeaveLibrary();
}

// The library's thread is going to end: every hook comes off, and each
// hooked thread is sent a proof. True while the thread has to stay.
bool UnhookAndAwaitProofs() {
  for (auto& thread : windowThreads) {
    if (thread.hook == nullptr) continue;
    UnhookWindowsHookEx(thread.hook);
    thread.hook = nullptr;
    // A carrier still on its way reaches no hook: the next hand-over sends
    // one of its own.
    thread.carrierSent = false;
    if (thread.proof != 0) DropProof(thread.proof);
    thread.proof = 0;
    // Without a window of the thread that it still has, the poll below is
    // the thread's grace.
    if (thread.carrierWindow == nullptr || !IsWindow(thread.carrierWindow)) continue;
    const ULONG_PTR token = ++lastToken;
    if (!awaited.push_back({thread.id, GetCurrentThreadId(), token})) continue;
    if (SendMessageCallbackW(thread.carrierWindow, WM_NULL, 0, 0, &AnswerArrived, token))
      thread.proof = token;
    else
      DropProof(token);
  }
  const bool proofsAwaited =
      std::any_of(windowThreads.begin(), windowThreads.end(), [](const WindowThread& thread) {
        return thread.proof != 0 &&
               std::any_of(awaited.begin(), awaited.end(), [&](const AwaitedAnswer& answer) {
                 return answer.token == thread.proof;
               });
      });
  return proofsAwaited || InterlockedCompareExchange(&threadsInHook, 0, 0) != 0;
}

WORD ProofPoll(korvan::HWND, korvan::UINT, korvan::INT16 nID, korvan::DWORD) {
  DisarmTimer(static_cast<WORD>(nID));
  proofPollTimer = 0;
  return 0;
}

bool AnswerAwaitedFrom(::DWORD target) {
  awaited.erase_if([](const AwaitedAnswer& answer) {
    return answer.sender != GetCurrentThreadId() && ThreadIdEnded(answer.sender);
  });
  return std::any_of(awaited.begin(), awaited.end(),
                     [&](const AwaitedAnswer& answer) { return answer.target == target; });
}

bool SendWithAnswer(::HWND hwnd, ::DWORD target, ::UINT message, ::WPARAM wParam, ::LPARAM lParam) {
  const ULONG_PTR token = ++lastToken;
  if (!SendMessageCallbackW(hwnd, message, wParam, lParam, &AnswerArrived, token)) return false;
  // Without room for the mark the answer is not waited for; it then clears
  // nothing when it comes.
  if (!awaited.push_back({target, GetCurrentThreadId(), token})) return true;
  WakeTimerThread();  // it now waits for answers as well
  return true;
}

// A window of another process.
void SendAcross(::HWND hwnd, ::DWORD target, ::UINT message, ::WPARAM wParam, ::LPARAM lParam) {
  if (AnswerAwaitedFrom(target)) return;  // fails quietly until it answers
  if (SendWithAnswer(hwnd, target, message, wParam, lParam)) return;
  if (GetLastError() != ERROR_MESSAGE_SYNC_ONLY) return;
  DWORD_PTR result = 0;
  ::LRESULT sent = 0;
  {
    LibraryUnlocked unlocked;
    sent =
        SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_ABORTIFHUNG, kSendWaitMs, &result);
  }
  if (sent == 0 && !AnswerAwaitedFrom(target)) SendWithAnswer(hwnd, target, WM_NULL, 0, 0);
}

WORD CarrierGapEnded(korvan::HWND, korvan::UINT, korvan::INT16 nID, korvan::DWORD) {
  DisarmTimer(static_cast<WORD>(nID));
  carrierGapTimer = 0;
  SendOwedCarriers();
  return 0;
}

}  // namespace

BOOL Post(korvan::HWND hwnd, korvan::UINT message, korvan::WPARAM wParam, korvan::LPARAM lParam) {
  timerBurst.Note({hwnd, message, wParam, lParam, false}, GetCurrentThreadId());
  return PostMessageW(hwnd, message, wParam, lParam);
}

LRESULT Send(korvan::HLOCAL hSchedule, korvan::HWND hwnd, korvan::UINT message,
             korvan::WPARAM wParam, korvan::LPARAM lParam) {
  timerBurst.Note({hwnd, message, wParam, lParam, true}, GetCurrentThreadId());
  ::DWORD process = 0;
  const ::DWORD target = GetWindowThreadProcessId(hwnd, &process);
  if (target == 0) return 0;  // no such window
  if (process == GetCurrentProcessId()) {
    // Without a hook for that thread, or with the schedule's last delivery
    // still waiting there, the delivery fails quietly.
    HandOver(target, {hSchedule, hwnd, message, wParam, lParam});
    return 0;
  }
  SendAcross(hwnd, target, message, wParam, lParam);
  return 0;
}

void SendOwedCarriers() {
  bool waiting = false;
  for (auto& thread : windowThreads) {
    if (!thread.carrierOwed) continue;
    if (CarrierMayGo(thread))
      SendCarrier(thread, thread.carrierWindow);
    else
      waiting = waiting || thread.running == 0;
  }
  if (waiting && carrierGapTimer == 0)
    carrierGapTimer = ArmTimer(0, kCarrierGapMs, &CarrierGapEnded);
}

void ForgetSchedule(korvan::HLOCAL hSchedule) {
  for (auto& thread : windowThreads)
    thread.pending.erase_if([&](const Work& work) { return work.schedule == hSchedule; });
}

bool InScheduledDelivery() {
  return deliveryDepthSlot != TLS_OUT_OF_INDEXES && DeliveryDepth() != 0;
}

bool DeliveriesKeepThreadAlive() {
  SweepEndedThreads();
  SendOwedCarriers();
  if (std::any_of(windowThreads.begin(), windowThreads.end(), [](const WindowThread& thread) {
        return thread.running != 0 || !thread.pending.empty();
      }))
    return true;
  if (!UnhookAndAwaitProofs()) return false;
  if (proofPollTimer == 0) proofPollTimer = ArmTimer(0, kProofPollMs, &ProofPoll);
  return true;
}

bool AwaitingAnswers() {
  const ::DWORD self = GetCurrentThreadId();
  return std::any_of(awaited.begin(), awaited.end(),
                     [&](const AwaitedAnswer& answer) { return answer.sender == self; });
}

void TakeAnswers() {
  // Runs the answers' callbacks; posted messages stay where they are.
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

void DropAnswersOf(std::uint32_t senderThread) {
  awaited.erase_if([&](const AwaitedAnswer& answer) { return answer.sender == senderThread; });
}

bool SetUpDeliveries() {
  carrierMark = RegisterWindowMessageW(L"KorvanDeliveryPending");
  deliveryDepthSlot = TlsAlloc();
  hookDepthSlot = TlsAlloc();
  proofPollTimer = 0;
  carrierGapTimer = 0;
  return carrierMark != 0 && deliveryDepthSlot != TLS_OUT_OF_INDEXES &&
         hookDepthSlot != TLS_OUT_OF_INDEXES;
}

void TearDownDeliveries() {
  for (auto& thread : windowThreads) Release(thread);
  windowThreads.release();
  awaited.release();
  // A window thread may be on its way out of the hook's code (this one too,
  // when a scheduled delivery frees the module).
  const auto ownHook = static_cast<LONG>(Depth(hookDepthSlot));
  for (int i = 0; i < 1000 && InterlockedCompareExchange(&threadsInHook, 0, 0) > ownHook; ++i)
    Sleep(1);
  for (::DWORD* slot : {&deliveryDepthSlot, &hookDepthSlot}) {
    if (*slot != TLS_OUT_OF_INDEXES) TlsFree(*slot);
    *slot = TLS_OUT_OF_INDEXES;
  }
}

}  // namespace korvan::win
