// timer_thread.h - the library's own thread and the host's timers: due times
// on the clock's millisecond grid (clock.h) that the thread waits for, and
// the callbacks it runs for them inside the library lock.
//
// Declared without windows.h, as every header of the host (win_host.h).
#pragma once

#include <cstdint>

#include "platform/burst.h"
#include "platform/platform.h"

namespace korvan::win {

// A schedule of period 0 is delivered at most twice per this many
// milliseconds (the burst rule in docs/windows.md), as the system's
// SetTimer raises short intervals to it.
inline constexpr std::uint32_t kTimerMinimumMs = 10;
// Where short sleeps are precise (ShortSleepsArePrecise, clock.h), the
// library's thread waits for its event until this long before a due time,
// and sleeps the rest: the system's wait (a wineserver timeout under Wine 8,
// rounded up to whole milliseconds) ends up to about 1.3 ms late (p99,
// korvan-bench-wait.exe), and a callback must start within the millisecond
// it is due.
inline constexpr double kWaitLateMs = 1.5;
// Stack reserved for the library's thread.
inline constexpr std::uint32_t kTimerThreadStackBytes = 64 * 1024;

// Inside the library lock, from any thread. A timer is a due time, now plus
// wElapse on the clock's grid, with no minimum added, except for a re-arm of
// 0 from a callback (the burst rule, platform/burst.h). ArmTimer returns 0
// when no timer could be made (the library's thread could not be started).
WORD ArmTimer(WORD wIDEvent, WORD wElapse, TIMERPROC lpTimerFunc);
BOOL DisarmTimer(WORD wIDEvent);
// The clock's millisecond a timer is due at, 0 for no such timer; inside
// the lock.
std::uint64_t TimerDueMs(WORD wIDEvent);

// The burst of the library thread's callbacks (platform/burst.h), inside the
// lock; a callback's place is its thread, so a delivery notes itself with
// the thread it is made on.
template <class T>
class HeapList;  // heap_list.h
using TimerBurst = BurstTracker<HeapList<BurstDelivery>>;
extern TimerBurst timerBurst;

// Whether the library's thread runs; inside the lock.
bool TimerThreadRunning();
bool OnTimerThread();
// May the next ArmTimer start the library's thread? The module reference it
// takes waits for the loader lock, so only a caller that already holds the
// loader lock (the gate) allows it.
void AllowTimerThreadStart(bool allowed);
// Whether the library's thread was started since the last
// AllowTimerThreadStart; inside the lock. The call that started it then
// waits, once it holds neither the library lock nor the loader lock, with
// AwaitTimerThreadRunning until the thread runs its own code, at most until
// deadlineMs on the clock: a thread that the system is still setting up when
// the process ends brings the whole process down (under Wine, on x86), so a
// client that exits right after its first call must find it set up.
bool TimerThreadStartedInCall();
void AwaitTimerThreadRunning(std::uint64_t deadlineMs);

// Wakes the library's thread to look at its work again (an answer is now
// awaited), unless the caller is that thread; inside the lock.
void WakeTimerThread();

// Set up at load, dropped at unload (DllMain).
bool SetUpTimers();
void TearDownTimers();

}  // namespace korvan::win
