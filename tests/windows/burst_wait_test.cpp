// The library's thread (platform/win/timer_thread.cpp) with a callback of
// the test's own: a burst that is spent waits for the tick after the burst's
// start, however long its callbacks took.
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
std::vector<double> calledAtMs;

// Posts the same message each time, so that the second call spends the
// burst; re-arms 0; is busy 3 ms in its first two calls.
korvan::WORD BusyReArmingCallback(korvan::HWND, korvan::UINT, korvan::INT16 nID, korvan::DWORD) {
  calledAtMs.push_back(static_cast<double>(ClockCounts()) / ClockCountsPerMs());
  timerBurst.Note({0, kMessage, 0, 0, false}, GetCurrentThreadId());
  if (calledAtMs.size() <= 2) {
    const std::int64_t until = ClockCounts() + static_cast<std::int64_t>(3 * ClockCountsPerMs());
    while (ClockCounts() < until) {
    }
  }
  if (calledAtMs.size() < 3) ArmTimer(static_cast<korvan::WORD>(nID), 0, &BusyReArmingCallback);
  return 1;
}

TEST(TimerThread, SpentBurstWaitsForTheTickAfterTheBurstsStart) {
  ASSERT_TRUE(SetUpTimers());
  ASSERT_TRUE(EnterLibrary());
  AllowTimerThreadStart(true);
  const korvan::WORD id = ArmTimer(0, 0, &BusyReArmingCallback);
  AllowTimerThreadStart(false);
  LeaveLibrary();
  ASSERT_NE(id, 0);
  for (int waited = 0; waited < 2000; ++waited) {
    ASSERT_TRUE(EnterLibrary());
    const bool done = calledAtMs.size() >= 3;
    if (done) DisarmTimer(id);
    LeaveLibrary();
    if (done) break;
    Sleep(1);
  }
  ASSERT_GE(calledAtMs.size(), 3u);
  const double second = calledAtMs[1] - calledAtMs[0];
  const double third = calledAtMs[2] - calledAtMs[0];
  std::printf("second call %.2f ms, third %.2f ms after the first\n", second, third);
  EXPECT_LT(second, 3 + 3.0) << "the burst's second call waited";
  EXPECT_GE(third, kTimerMinimumMs - 1.0);
  // Counted from the re-arm it would be 16 ms or more; the margin above the
  // tick is the library thread's lateness in waking on a loaded machine.
  EXPECT_LE(third, kTimerMinimumMs + 3.0) << "the spent burst waited from its re-arm";
}

}  // namespace
