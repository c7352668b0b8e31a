// win_host.cpp - the Windows side of the host: the system's clock and
// messages, the library lock, and the library's own thread, which runs the
// timers.
//
// The library's thread owns no window and dispatches no message: the system
// holds no code address of this module, and nothing another thread or
// process sends or posts reaches the library. Its timers are due times it
// waits for, not the system's timers, so they are armed and killed from any
// thread. While it runs it holds a reference to the module, taken before it
// starts and given back by FreeLibraryAndExitThread when no timer is left:
// the module can never be unmapped under it, and DllMain never has to wait
// for it.
//
// platform.h comes before windows.h: windows.h defines TRUE, FALSE,
// SendMessage and friends as macros, which must not reach the declarations in
// namespace korvan.
#include "platform/win/win_host.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace korvan::win {
namespace {

::HMODULE hmoduleSelf = nullptr;

// --- The library lock ------------------------------------------------------
//
// Held only for bounded work: no system call made inside it waits on another
// thread or dispatches a message. Send lets go of it around the wait.
std::timed_mutex mtxLibrary;

struct Unlocked {
  Unlocked() { mtxLibrary.unlock(); }
  ~Unlocked() { mtxLibrary.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
};

// --- Timers and the library's thread (all inside the lock) ------------------
struct Timer {
  WORD wID;
  ::DWORD dwInterval;
  ::DWORD dwDue;
  korvan::TIMERPROC lpfnProc;
};
std::vector<Timer> timers;
WORD wLastID = 0;

::DWORD dwLibraryThread = 0;  // 0 when the thread is not running
::HANDLE hWake = nullptr;     // auto-reset: a timer is due earlier than the thread waits
bool bWaiting = false;        // the thread waits, until dwWaitUntil at the latest
::DWORD dwWaitUntil = 0;

bool Before(::DWORD dwA, ::DWORD dwB) { return static_cast<LONG>(dwA - dwB) < 0; }

Timer* FindTimer(WORD wID) {
  for (auto& t : timers)
    if (t.wID == wID) return &t;
  return nullptr;
}

bool OnLibraryThread() { return GetCurrentThreadId() == dwLibraryThread; }

// Milliseconds until the earliest timer is due, at most dwCap.
::DWORD UntilNextTimer(::DWORD dwCap) {
  ::DWORD dwNow = static_cast<::DWORD>(GetTickCount());
  ::DWORD dwWait = dwCap;
  for (const auto& t : timers) {
    if (!Before(dwNow, t.dwDue)) return 0;
    dwWait = std::min<::DWORD>(dwWait, t.dwDue - dwNow);
  }
  return dwWait;
}

// Runs the earliest timer that is due, if any, as the system runs a timer's
// callback: one callback per expiry, inside the lock.
void FireDueTimer() {
  ::DWORD dwNow = static_cast<::DWORD>(GetTickCount());
  Timer* pDue = nullptr;
  for (auto& t : timers)
    if (!Before(dwNow, t.dwDue) && (pDue == nullptr || Before(t.dwDue, pDue->dwDue))) pDue = &t;
  if (pDue == nullptr) return;
  pDue->dwDue = dwNow + pDue->dwInterval;  // every interval until killed
  Timer due = *pDue;                       // the callback may kill it, which moves the list
  due.lpfnProc(nullptr, WM_TIMER, static_cast<INT16>(due.wID), dwNow);
}

// Waits outside the lock for a wake-up, a message or dwMs. When the wait ended
// for input, throws away whatever was posted to this thread (none of it is
// ours to act on); results of sent deliveries (ReplyArrived) are handed over
// inside PeekMessage. After a time-out or a wake-up the queue is not looked
// at: under Wine each look is a round trip to the server, and a timer's
// expiry is the common end of a wait. Nothing is lost by it, since input
// that is already there ends the next wait at once (MWMO_INPUTAVAILABLE).
void WaitOutside(::DWORD dwMs) {
  bWaiting = true;
  dwWaitUntil = static_cast<::DWORD>(GetTickCount()) + dwMs;
  {
    Unlocked unlocked;
    const ::DWORD dwWhy =
        MsgWaitForMultipleObjectsEx(1, &hWake, dwMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (dwWhy != WAIT_TIMEOUT && dwWhy != WAIT_OBJECT_0) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      }
    }
  }
  bWaiting = false;
}

::DWORD WINAPI LibraryThread(LPVOID pModuleReference) {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue that results of sends come to
  mtxLibrary.lock();
  for (;;) {
    FireDueTimer();
    if (timers.empty()) break;
    WaitOutside(UntilNextTimer(INFINITE - 1));
  }
  dwLibraryThread = 0;
  mtxLibrary.unlock();
  FreeLibraryAndExitThread(static_cast<::HMODULE>(pModuleReference), 0);
}

bool StartLibraryThread() {
  if (dwLibraryThread != 0) return true;
  ::HMODULE hReference = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&LibraryThread), &hReference))
    return false;
  ::DWORD dwThread = 0;
  ::HANDLE hThread = CreateThread(nullptr, 0, &LibraryThread, hReference, 0, &dwThread);
  if (hThread == nullptr) {
    FreeLibrary(hReference);
    return false;
  }
  CloseHandle(hThread);
  dwLibraryThread = dwThread;
  bWaiting = false;
  return true;
}

void WakeFor(::DWORD dwDue) {
  if (!OnLibraryThread() && bWaiting && Before(dwDue, dwWaitUntil)) SetEvent(hWake);
}

// --- Sent deliveries from the library's thread ------------------------------
//
// Sent with SendMessageCallbackW, and waited for at most kSendWaitMs. A
// thread that has not answered gets no further sent deliveries (they fail,
// as for a window that is gone) until its answer comes.
struct PendingSend {
  ULONG_PTR uToken;
  bool bAnswered;
  ::LRESULT lResult;
};
PendingSend* pSending = nullptr;  // the send the library's thread waits for
struct Unanswered {
  ::DWORD dwThread;
  ULONG_PTR uToken;
};
std::vector<Unanswered> unanswered;
ULONG_PTR uLastToken = 0;

void CALLBACK ReplyArrived(::HWND, ::UINT, ULONG_PTR uToken, ::LRESULT lResult) {
  // On the library's thread, inside a wait made outside the lock.
  std::lock_guard<std::timed_mutex> lock(mtxLibrary);
  if (pSending != nullptr && pSending->uToken == uToken) {
    pSending->bAnswered = true;
    pSending->lResult = lResult;
    return;
  }
  std::erase_if(unanswered, [&](const Unanswered& u) { return u.uToken == uToken; });
}

bool ThreadHasEnded(::DWORD dwThread) {
  ::HANDLE hThread = OpenThread(SYNCHRONIZE, FALSE, dwThread);
  if (hThread == nullptr) return true;
  bool bEnded = WaitForSingleObject(hThread, 0) == WAIT_OBJECT_0;
  CloseHandle(hThread);
  return bEnded;
}

bool StillAnswering(::DWORD dwThread) {
  auto it = std::find_if(unanswered.begin(), unanswered.end(),
                         [&](const Unanswered& u) { return u.dwThread == dwThread; });
  if (it == unanswered.end()) return true;
  if (!ThreadHasEnded(dwThread)) return false;
  unanswered.erase(it);
  return true;
}

::LRESULT SendAndWait(::HWND hwnd, ::DWORD dwTarget, ::UINT message, ::WPARAM wParam,
                      ::LPARAM lParam) {
  if (!StillAnswering(dwTarget)) return 0;
  PendingSend send{++uLastToken, false, 0};
  if (!SendMessageCallbackW(hwnd, message, wParam, lParam, &ReplyArrived, send.uToken)) {
    if (GetLastError() != ERROR_MESSAGE_SYNC_ONLY) return 0;
    // Messages whose parameters point at data (WM_SETTEXT, ...) only go
    // synchronously; the wait is bounded all the same.
    DWORD_PTR uResult = 0;
    Unlocked unlocked;
    SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_NORMAL, kSendWaitMs, &uResult);
    return static_cast<::LRESULT>(uResult);
  }
  pSending = &send;
  ::DWORD dwStart = static_cast<::DWORD>(GetTickCount());
  for (;;) {
    ::DWORD dwElapsed = static_cast<::DWORD>(GetTickCount()) - dwStart;
    if (send.bAnswered || dwElapsed >= kSendWaitMs) break;
    WaitOutside(UntilNextTimer(kSendWaitMs - dwElapsed));
    // Timers that come due meanwhile run nested, as in a message loop that
    // a sent delivery runs.
    if (!send.bAnswered) FireDueTimer();
  }
  pSending = nullptr;
  if (!send.bAnswered) unanswered.push_back({dwTarget, send.uToken});
  return send.lResult;
}

}  // namespace

DWORD Tick() { return static_cast<DWORD>(GetTickCount()); }

bool EnterLibrary() {
  if (mtxLibrary.try_lock_for(std::chrono::milliseconds(kCallWaitMs))) return true;
  SetLastError(ERROR_TIMEOUT);
  return false;
}

void LeaveLibrary() { mtxLibrary.unlock(); }

WORD ArmTimer(WORD wIDEvent, WORD wElapse, korvan::TIMERPROC lpTimerFunc) {
  ::DWORD dwInterval = std::max<::DWORD>(wElapse, kTimerMinimumMs);
  ::DWORD dwDue = static_cast<::DWORD>(GetTickCount()) + dwInterval;
  if (wIDEvent != 0) {
    if (Timer* p = FindTimer(wIDEvent)) {  // a live identifier: re-armed, as the system does
      p->dwInterval = dwInterval;
      p->dwDue = dwDue;
      p->lpfnProc = lpTimerFunc;
      WakeFor(dwDue);
      return wIDEvent;
    }
  }
  if (timers.size() >= 0xFFFF || !StartLibraryThread()) return 0;
  do {
    ++wLastID;
  } while (wLastID == 0 || FindTimer(wLastID) != nullptr);
  timers.push_back({wLastID, dwInterval, dwDue, lpTimerFunc});
  WakeFor(dwDue);
  return wLastID;
}

BOOL DisarmTimer(WORD wIDEvent) {
  // The thread may still wake at the old due time; it then finds nothing due.
  auto it =
      std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.wID == wIDEvent; });
  if (it == timers.end()) return 0;
  timers.erase(it);
  return 1;
}

BOOL Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return PostMessageW(hwnd, message, wParam, lParam);
}

LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  ::DWORD dwTarget = GetWindowThreadProcessId(hwnd, nullptr);
  if (dwTarget == 0) return 0;  // no such window
  if (dwTarget == GetCurrentThreadId()) {
    Unlocked unlocked;
    return SendMessageW(hwnd, message, wParam, lParam);
  }
  if (OnLibraryThread()) return SendAndWait(hwnd, dwTarget, message, wParam, lParam);
  // A client thread that called TIMERFUNC itself.
  DWORD_PTR uResult = 0;
  Unlocked unlocked;
  SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_NORMAL, kSendWaitMs, &uResult);
  return static_cast<LRESULT>(uResult);
}

bool AttachProcess(void* hModule) {
  hmoduleSelf = static_cast<::HMODULE>(hModule);
  DisableThreadLibraryCalls(hmoduleSelf);
  hWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return hWake != nullptr;
}

void AbandonAttach() {
  CloseHandle(hWake);
  hWake = nullptr;
}

void DetachProcess() {
  // The library's thread holds a reference while it runs: it has ended, and
  // no timer is left to fire.
  timers.clear();
  unanswered.clear();
  CloseHandle(hWake);
  hWake = nullptr;
}

}  // namespace korvan::win
