// deliveries.cpp - posted and sent deliveries.
//
// Sent, to a window of this process: the work (schedule, window, message,
// parameters) goes into the table of the window's thread, and a trigger
// message, which carries nothing, is posted to the window. A WH_GETMESSAGE
// hook of that thread, installed by the library the first time work is
// handed to it, sees the trigger as the thread's own message loop takes it,
// takes the work that was pending at that moment from the table, inside the
// library lock, and calls each procedure with SendMessageW on that very
// thread, where it is a plain call (so data-carrying messages work as
// well). A delete drops work that no thread has taken: taking it is the
// moment a delivery begins. A trigger from anybody else only makes the hook
// look at its table. At most one piece of work per schedule waits in a
// thread's table: a thread that does not pump loses the deliveries that
// come meanwhile, as a window that is gone does.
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
  HHOOK hook;
  HeapList<Work> pending;
  bool triggerPosted;  // a trigger is on its way to triggerWindow
  ::HWND triggerWindow;
  unsigned running;  // deliveries taken and not yet returned
};

// An answer awaited from a thread of another process.
struct AwaitedAnswer {
  ::DWORD target;
  ::DWORD sender;
  ULONG_PTR token;
};

// All inside the library lock.
HeapList<WindowThread> windowThreads;
HeapList<AwaitedAnswer> awaited;
ULONG_PTR lastToken = 0;
UINT triggerMessage = 0;
::DWORD deliveryDepthSlot = TLS_OUT_OF_INDEXES;  // per thread: scheduled deliveries it is inside
LONG threadsInHook = 0;                          // on their way through the hook's code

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

// Drops the records of threads that have ended (their hooks went with them).
void SweepEndedThreads() {
  windowThreads.erase_if([](WindowThread& thread) {
    if (!ThreadEnded(thread.handle)) return false;  // nobody returns into an ended thread
    CloseHandle(thread.handle);
    thread.pending.release();
    return true;
  });
}

uintptr_t DeliveryDepth() { return reinterpret_cast<uintptr_t>(TlsGetValue(deliveryDepthSlot)); }

void SetDeliveryDepth(uintptr_t depth) {
  TlsSetValue(deliveryDepthSlot, reinterpret_cast<LPVOID>(depth));
}

::LRESULT CALLBACK GetMessageHook(int code, ::WPARAM removal, ::LPARAM lParam);

WindowThread* WindowThreadFor(::DWORD id) {
  if (WindowThread* known = FindWindowThread(id)) {
    if (!ThreadEnded(known->handle)) return known;
    SweepEndedThreads();
  }
  HANDLE handle = OpenThread(SYNCHRONIZE, FALSE, id);
  if (handle == nullptr) return nullptr;
  HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, &GetMessageHook, nullptr, id);
  if (hook == nullptr) {
    CloseHandle(handle);
    return nullptr;
  }
  SweepEndedThreads();
  if (!windowThreads.push_back({id, handle, hook, {}, false, nullptr, 0})) {
    UnhookWindowsHookEx(hook);
    CloseHandle(handle);
    return nullptr;
  }
  return &windowThreads.back();
}

void PostTrigger(WindowThread& thread, ::HWND hwnd) {
  thread.triggerPosted = PostMessageW(hwnd, triggerMessage, 0, 0) != 0;
  thread.triggerWindow = thread.triggerPosted ? hwnd : nullptr;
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
  // A trigger that went to a window destroyed since is lost with it.
  if (!thread->triggerPosted || !IsWindow(thread->triggerWindow)) PostTrigger(*thread, work.hwnd);
  return !alreadyPending;
}

// On a window thread, for a trigger it took: runs the work that was pending
// when it came, one delivery after another, none inside another.
void RunPendingWork(::HWND hwndTrigger) {
  if (!EnterLibrary()) {
    PostMessageW(hwndTrigger, triggerMessage, 0, 0);  // the work stays; so does its trigger
    return;
  }
  const ::DWORD self = GetCurrentThreadId();
  WindowThread* thread = FindWindowThread(self);
  if (thread == nullptr) {
    LeaveLibrary();
    return;
  }
  thread->triggerPosted = false;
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
    LeaveLibrary();
    SetDeliveryDepth(1);
    SendMessageW(work.hwnd, work.message, work.wParam, work.lParam);
    SetDeliveryDepth(0);
    EnterLibraryWaiting();
    thread = FindWindowThread(self);  // the table may have moved meanwhile
    if (thread == nullptr) {          // the module is being unloaded
      LeaveLibrary();
      return;
    }
    --thread->running;
  }
  if (!thread->pending.empty() && !thread->triggerPosted)
    PostTrigger(*thread, thread->pending.front().hwnd);
  if (!DeliveriesKeepThreadAlive()) WakeTimerThread();
  LeaveLibrary();
}

::LRESULT CALLBACK GetMessageHook(int code, ::WPARAM removal, ::LPARAM lParam) {
  InterlockedIncrement(&threadsInHook);
  auto* message = reinterpret_cast<MSG*>(lParam);
  if (code == HC_ACTION && removal == PM_REMOVE && message->message == triggerMessage &&
      triggerMessage != 0) {
    message->message = WM_NULL;  // the window's procedure gets nothing of it
    RunPendingWork(message->hwnd);
  }
  const ::LRESULT result = CallNextHookEx(nullptr, code, removal, lParam);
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

}  // namespace

BOOL Post(korvan::HWND hwnd, korvan::UINT message, korvan::WPARAM wParam, korvan::LPARAM lParam) {
  NoteDelivery(hwnd, message, wParam, lParam, true);
  return PostMessageW(hwnd, message, wParam, lParam);
}

LRESULT Send(korvan::HLOCAL hSchedule, korvan::HWND hwnd, korvan::UINT message,
             korvan::WPARAM wParam, korvan::LPARAM lParam) {
  NoteDelivery(hwnd, message, wParam, lParam, false);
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

void ForgetSchedule(korvan::HLOCAL hSchedule) {
  for (auto& thread : windowThreads)
    thread.pending.erase_if([&](const Work& work) { return work.schedule == hSchedule; });
}

bool InScheduledDelivery() {
  return deliveryDepthSlot != TLS_OUT_OF_INDEXES && DeliveryDepth() != 0;
}

bool DeliveriesKeepThreadAlive() {
  SweepEndedThreads();
  return std::any_of(windowThreads.begin(), windowThreads.end(), [](const WindowThread& thread) {
    return thread.running != 0 || !thread.pending.empty();
  });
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
  triggerMessage = RegisterWindowMessageW(L"KorvanDeliveryPending");
  deliveryDepthSlot = TlsAlloc();
  return triggerMessage != 0 && deliveryDepthSlot != TLS_OUT_OF_INDEXES;
}

void TearDownDeliveries() {
  for (auto& thread : windowThreads) Release(thread);
  windowThreads.release();
  awaited.release();
  // A window thread may be on its way out of the hook's code (this one too,
  // when a scheduled delivery frees the module).
  const LONG ownHook = DeliveryDepth() != 0 ? 1 : 0;
  for (int i = 0; i < 1000 && InterlockedCompareExchange(&threadsInHook, 0, 0) > ownHook; ++i)
    Sleep(1);
  if (deliveryDepthSlot != TLS_OUT_OF_INDEXES) TlsFree(deliveryDepthSlot);
  deliveryDepthSlot = TLS_OUT_OF_INDEXES;
}

}  // namespace korvan::win
