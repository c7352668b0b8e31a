// timer_thread.cpp - the library's thread and the timer rule.
//
// The thread owns no window and reads no message queue unless an answer to
// a send across processes is awaited, and then only sent messages and
// answers: what anybody posts to it is never looked at and costs nothing.
// While it runs it holds a reference to the module, taken before it starts
// and given back by FreeLibraryAndExitThread when no work is left, so the
// module is never unmapped under it and DllMain never waits for it.
//
// Due times follow the burst rule (platform/burst.h) on the clock's
// millisecond grid; the tick after a burst's start is kTimerMinimumMs after
// it. The lock is let go between any two callbacks of a burst.
#include "platform/win/timer_thread.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/burst.h"
#include "platform/win/answers.h"
#include "platform/win/clock.h"
#include "platform/win/handover.h"
#include "platform/win/heap_list.h"
#include "platform/win/library_lock.h"
#include "platform/win/library_wake.h"
#include "platform/win/unhook.h"

namespace korvan::win {
namespace {

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION (Windows 10, 1803), which MinGW-w64's
// headers lack; older systems refuse the flag.
constexpr ::DWORD kHighResolutionTimer = 0x00000002;

struct Timer {
  WORD id;
  std::uint64_t intervalMs;
  std::uint64_t dueMs;
  korvan::TIMERPROC callback;
  bool continuesBurst;  // armed with 0 by a callback of a burst that goes on
};

// All inside the library lock.
HeapList<Timer> timers;
WORD lastTimerId = 0;
// 0 when the thread is not running; read outside the lock by the gate
std::atomic<::DWORD> timerThread{0};
bool threadStartAllowed = false;
// Whether the thread was started since the last AllowTimerThreadStart: the
// call that started it waits, outside every lock, until it runs.
bool threadStartedInCall = false;
// Manual-reset: the thread last started runs its own code.
HANDLE threadRunning = nullptr;
HANDLE dueTimer = nullptr;  // a synchronization timer, where short sleeps are not precise
// Measured by the first library's thread of a load, before its first wait.
std::atomic<bool> shortSleepsMeasured{false};
std::atomic<bool> shortSleepsPrecise{false};
bool threadWaits = false;  // the thread waits, until waitUntilMs at the latest
std::uint64_t waitUntilMs = 0;

Timer* FindTimer(WORD id) {
  for (auto& timer : timers)
    if (timer.id == id) return &timer;
  return nullptr;
}

Timer* EarliestTimer() {
  Timer* earliest = nullptr;
  for (auto& timer : timers)
    if (earliest == nullptr || timer.dueMs < earliest->dueMs) earliest = &timer;
  return earliest;
}

std::uint64_t DueFor(WORD intervalMs, bool& continuesBurst) {
  const bool fromCallback = timerBurst.InCallback() && OnTimerThread();
  const BurstArm arm =
      timerBurst.Arm(intervalMs, ClockMs(), fromCallback, [](std::uint64_t ms) { return ms; });
  continuesBurst = arm.due == BurstDue::InBurst;
  return arm.dueMs;
}

void WakeFor(std::uint64_t dueMs) {
  if (!OnTimerThread() && threadWaits && dueMs < waitUntilMs) WakeLibraryThread();
}

// Runs the earliest due timer's callback, if one is due; inside the lock.
bool RunDueTimer() {
  Timer* due = EarliestTimer();
  const std::uint64_t nowMs = ClockMs();
  if (due == nullptr || due->dueMs > nowMs) return false;
  auto outer = timerBurst.BeginCallback(due->continuesBurst, nowMs, GetCurrentThreadId(),
                                        [](std::uint64_t ms) { return ms + kTimerMinimumMs; });
  due->dueMs = nowMs + due->intervalMs;  // every interval until killed or re-armed
  const Timer fired = *due;              // the callback may kill it, which moves the list
  fired.callback(nullptr, WM_TIMER, static_cast<INT16>(fired.id),
                 static_cast<korvan::DWORD>(nowMs));
  timerBurst.EndCallback(outer);
  return true;
}

// Waits outside the lock until the earliest due time (or lookAgainMs, when
// that is earlier and not 0), a wake-up or, while an answer or a proof is
// awaited, a sent message or answer. Where short sleeps are
// precise, the wait ends kWaitLateMs before the due time and a sleep that
// nothing wakes takes the thread to it; elsewhere a waitable timer (of high
// resolution where the system has one) ends the wait at the due time.
void WaitForWork(std::uint64_t lookAgainMs) {
  const Timer* earliest = EarliestTimer();
  const bool hasDue = earliest != nullptr || lookAgainMs != 0;
  const std::uint64_t dueMs = earliest == nullptr ? lookAgainMs
                              : lookAgainMs == 0  ? earliest->dueMs
                                                  : std::min(earliest->dueMs, lookAgainMs);
  const bool answers = AwaitingAnswers() || AwaitingProofs();
  threadWaits = true;
  waitUntilMs = hasDue ? dueMs : ~std::uint64_t{0};
  {
    LibraryUnlocked unlocked;
    const std::int64_t dueCounts = hasDue ? CountsAtMs(dueMs) : 0;
    const HANDLE handles[2] = {LibraryWakeEvent(), dueTimer};
    ::DWORD count = 1;
    ::DWORD waitMs = INFINITE;
    bool sleepTheRest = false;
    if (hasDue) {
      const double leftMs = static_cast<double>(dueCounts - ClockCounts()) / ClockCountsPerMs();
      if (leftMs <= 0) {
        waitMs = 0;
      } else if (shortSleepsPrecise) {
        const double waitForMs = leftMs - kWaitLateMs;
        waitMs = waitForMs < 1               ? 0
                 : waitForMs >= INFINITE - 1 ? INFINITE - 1
                                             : static_cast<::DWORD>(waitForMs);
        sleepTheRest = true;
      } else {
        LARGE_INTEGER due;  // relative, in 100 ns units
        due.QuadPart = -static_cast<LONGLONG>(leftMs * 10'000.0 + 1);
        if (SetWaitableTimer(dueTimer, &due, 0, nullptr, nullptr, FALSE))
          count = 2;
        else
          waitMs = static_cast<::DWORD>(leftMs + 1);
      }
    }
    ::DWORD why = WAIT_TIMEOUT;
    if (waitMs != 0) {
      why = answers ? MsgWaitForMultipleObjectsEx(count, handles, waitMs, QS_SENDMESSAGE, 0)
                    : WaitForMultipleObjects(count, handles, FALSE, waitMs);
    }
    if (why == WAIT_OBJECT_0 + count) {
      TakeAnswers();
    } else if (why == WAIT_TIMEOUT && sleepTheRest) {
      SleepUntilCounts(dueCounts);
    }
  }
  threadWaits = false;
}

::DWORD WINAPI TimerThread(LPVOID moduleReference) {
  // The system has set the thread up: the process may end from here on.
  SetEvent(threadRunning);
  if (!shortSleepsMeasured) {
    shortSleepsPrecise = ShortSleepsArePrecise();
    shortSleepsMeasured = true;
  }
  EnterLibraryWaiting();
  for (;;) {
    const bool ran = RunDueTimer();
    // The hand-over is served on every turn, due timers or not: a carrier
    // owed waits one turn at most.
    std::uint64_t lookAgainMs = ServeHandOver(!timers.empty());
    if (ran) {
      // Between two callbacks client calls get in: a waiting one is handed
      // the lock before this thread takes it again.
      LeaveLibrary();
      EnterLibraryWaiting();
      continue;
    }
    if (timers.empty()) {
      std::uint64_t stayUntilMs = 0;
      if (!LibraryThreadMustStay(stayUntilMs)) break;
      if (stayUntilMs != 0 && (lookAgainMs == 0 || stayUntilMs < lookAgainMs))
        lookAgainMs = stayUntilMs;
    }
    WaitForWork(lookAgainMs);
  }
  timerThread = 0;
  DropAnswersOf(GetCurrentThreadId());
  LeaveLibrary();
  FreeLibraryAndExitThread(static_cast<HMODULE>(moduleReference), 0);
}

bool StartTimerThread() {
  if (timerThread != 0) return true;
  if (!threadStartAllowed) return false;
  HMODULE reference = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&TimerThread), &reference))
    return false;
  ::DWORD threadId = 0;
  ResetEvent(threadRunning);
  HANDLE thread = CreateThread(nullptr, kTimerThreadStackBytes, &TimerThread, reference,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, &threadId);
  if (thread == nullptr) {
    FreeLibrary(reference);
    return false;
  }
  CloseHandle(thread);
  timerThread = threadId;
  threadWaits = false;
  threadStartedInCall = true;
  return true;
}

}  // namespace

TimerBurst timerBurst;

bool OnTimerThread() { return timerThread != 0 && GetCurrentThreadId() == timerThread; }

bool TimerThreadRunning() { return timerThread != 0; }

void AllowTimerThreadStart(bool allowed) {
  threadStartAllowed = allowed;
  threadStartedInCall = false;
}

bool TimerThreadStartedInCall() { return threadStartedInCall; }

void AwaitTimerThreadRunning(std::uint64_t deadlineMs) {
  const std::uint64_t nowMs = ClockMs();
  if (nowMs < deadlineMs)
    WaitForSingleObject(threadRunning, static_cast<::DWORD>(deadlineMs - nowMs));
}

void WakeTimerThread() {
  if (timerThread != 0 && !OnTimerThread()) WakeLibraryThread();
}

WORD ArmTimer(WORD wIDEvent, WORD wElapse, korvan::TIMERPROC lpTimerFunc) {
  bool continuesBurst;
  const std::uint64_t dueMs = DueFor(wElapse, continuesBurst);
  if (wIDEvent != 0) {
    if (Timer* timer = FindTimer(wIDEvent)) {  // a live identifier: re-armed, as the system does
      timer->intervalMs = wElapse;
      timer->dueMs = dueMs;
      timer->callback = lpTimerFunc;
      timer->continuesBurst = continuesBurst;
      WakeFor(dueMs);
      return wIDEvent;
    }
  }
  if (timers.size() >= 0xFFFF || !StartTimerThread()) return 0;
  do {
    ++lastTimerId;
  } while (lastTimerId == 0 || FindTimer(lastTimerId) != nullptr);
  if (!timers.push_back({lastTimerId, wElapse, dueMs, lpTimerFunc, continuesBurst})) return 0;
  WakeFor(dueMs);
  return lastTimerId;
}

std::uint64_t TimerDueMs(WORD wIDEvent) {
  const Timer* timer = FindTimer(wIDEvent);
  return timer != nullptr ? timer->dueMs : 0;
}

BOOL DisarmTimer(WORD wIDEvent) {
  // The thread may still wake at the old due time; it then finds nothing due.
  auto it = std::find_if(timers.begin(), timers.end(),
                         [&](const Timer& timer) { return timer.id == wIDEvent; });
  if (it == timers.end()) return 0;
  timers.erase(it);
  return 1;
}

bool SetUpTimers() {
  SetUpShortSleep();
  shortSleepsMeasured = false;
  const bool wakes = SetUpLibraryWake();
  threadRunning = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  dueTimer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
  if (dueTimer == nullptr) dueTimer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  if (!wakes || threadRunning == nullptr || dueTimer == nullptr) {
    TearDownTimers();
    return false;
  }
  return true;
}

void TearDownTimers() {
  // The library's thread holds a reference while it runs: it has ended.
  timers.release();
  timerBurst.Release();
  TearDownLibraryWake();
  if (dueTimer != nullptr) CloseHandle(dueTimer);
  if (threadRunning != nullptr) CloseHandle(threadRunning);
  dueTimer = nullptr;
  threadRunning = nullptr;
}

}  // namespace korvan::win
