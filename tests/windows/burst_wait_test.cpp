// The library's thread (platform/win/timer_thread.cpp) with a callback of
// the test's own: a burst that is spent waits for the tick after the burst's
// start, however long its callbacks took. What is checked is the due time
// the thread gives each re-arm, on the clock's grid, not when a loaded
// machine let the thread run it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/win/clock.h"
#include "platform/win/library_lock.h"
#include "platform/win/timer_thread.h"

// After the host's headers: its macros would rename their services.
#include <windows.h>

#include "platform/win/heap_list.h"

namespace {

using namespace korvan::win;

constexpr korvan::UINT kMessage = WM_USER + 7;

// One call of the callback: when the thread ran it, and where its re-arm of
// 0 was put, with the clock just before and after the re-arm.
struct Call {
  std::uint64_t ranAtMs, beforeArmMs, dueMs, afterArmMs;
};
std::vector<Call> calls;

// Posts the same message each time, so that the second call spends the
// burst; re-arms 0; is busy 3 ms in its first two calls.
korvan::WORD BusyReArmingCallback(korvan::HWND, korvan::UINT, korvan::INT16 nID,
                                  korvan::DWORD dwTime) {
  timerBurst.Note({0, kMessage, 0, 0, false}, GetCurrentThreadId());
  if (calls.size() < 2) {
    const std::int64_t until = ClockCounts() + static_cast<std::int64_t>(3 * ClockCountsPerMs());
    while (ClockCounts() < until) {
    }
  }
  const std::uint64_t nowMs = ClockMs();
  // dwTime is the low 32 bits of the clock when the thread ran it.
  Call call{nowMs - static_cast<std::uint32_t>(static_cast<std::uint32_t>(nowMs) - dwTime), nowMs,
            0, 0};
  if (calls.size() < 2) ArmTimer(static_cast<korvan::WORD>(nID), 0, &BusyReArmingCallback);
  call.dueMs = TimerDueMs(static_cast<korvan::WORD>(nID));
  call.afterArmMs = ClockMs();
  calls.push_back(call);
  return 1;
}

TEST(TimerThread, SpentBurstWaitsForTheTickAfterTheBurstsStart) {
  ASSERT_TRUE(SetUpTimers());
  // A run whose second call came after the burst's tick (a loaded machine
  // held the thread that long) starts a burst of its own there, by the rule:
  // it is run again, until one keeps to the first burst.
  bool kept = false;
  for (int run = 0; run < 20 && !kept; ++run) {
    calls.clear();
    ASSERT_TRUE(EnterLibrary());
    AllowTimerThreadStart(true);
    const korvan::WORD id = ArmTimer(0, 0, &BusyReArmingCallback);
    AllowTimerThreadStart(false);
    LeaveLibrary();
    ASSERT_NE(id, 0);
    for (int waited = 0; waited < 2000; ++waited) {
      ASSERT_TRUE(EnterLibrary());
      const bool done = calls.size() >= 3;
      if (done) DisarmTimer(id);
      LeaveLibrary();
      if (done) break;
      Sleep(1);
    }
    ASSERT_GE(calls.size(), 3u);
    kept = calls[1].ranAtMs < calls[0].ranAtMs + kTimerMinimumMs;
  }
  ASSERT_TRUE(kept) << "no run kept its second call inside the burst's tick";
  const Call& first = calls[0];
  const Call& second = calls[1];
  std::printf("re-arms due %+lld and %+lld ms from the burst's start\n",
              static_cast<long long>(first.dueMs - first.ranAtMs),
              static_cast<long long>(second.dueMs - first.ranAtMs));
  // The burst goes on: its second call is due at once.
  EXPECT_GE(first.dueMs, first.beforeArmMs);
  EXPECT_LE(first.dueMs, first.afterArmMs) << "the burst's second call waited";
  // Spent, it waits for the tick after the burst's start, not after its
  // re-arm (or is due at once when that tick has passed).
  const std::uint64_t tickMs = first.ranAtMs + kTimerMinimumMs;
  if (second.afterArmMs < tickMs) {
    EXPECT_EQ(second.dueMs, tickMs) << "the spent burst waited from its re-arm";
  } else {
    EXPECT_GE(second.dueMs, second.beforeArmMs);
    EXPECT_LE(second.dueMs, second.afterArmMs);
  }
}

}  // namespace
