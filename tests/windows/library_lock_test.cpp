// The library lock (platform/win/library_lock.cpp) on its own: a call that
// cannot get in fails at its bound with ERROR_TIMEOUT, the owner is known,
// and a thread that lets go and enters again at once cannot keep a waiting
// thread out.
#include "platform/win/library_lock.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/win/clock.h"

namespace {

using namespace korvan::win;

TEST(LibraryLock, CallFailsAtTheBoundWhileTheLockIsHeld) {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    EnterLibraryWaiting();
    held = true;
    while (!release) Sleep(1);
    LeaveLibrary();
  });
  while (!held) Sleep(1);
  EXPECT_NE(LibraryOwner(), 0u);
  EXPECT_FALSE(HoldsLibrary());
  SetLastError(0);
  const std::uint64_t start = ClockMs();
  EXPECT_FALSE(EnterLibrary());
  const std::uint64_t took = ClockMs() - start;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_GE(took, kCallWaitMs - 20);
  EXPECT_LT(took, 3 * kCallWaitMs) << "waited past the bound";
  release = true;
  holder.join();
  EXPECT_EQ(LibraryOwner(), 0u);
  ASSERT_TRUE(EnterLibrary());
  EXPECT_TRUE(HoldsLibrary());
  LeaveLibrary();
}

TEST(LibraryLock, LettingGoHandsTheLockToAWaiter) {
  std::atomic<bool> stop{false};
  std::atomic<unsigned> rounds{0};
  std::thread greedy([&] {  // as the library's thread between callbacks
    EnterLibraryWaiting();
    while (!stop) {
      const std::int64_t until = ClockCounts() + static_cast<std::int64_t>(ClockCountsPerMs());
      while (ClockCounts() < until) {
      }
      LeaveLibrary();
      EnterLibraryWaiting();
      ++rounds;
    }
    LeaveLibrary();
  });
  while (rounds < 2) Sleep(1);
  std::uint64_t longest = 0;
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t start = ClockMs();
    const bool entered = EnterLibrary();
    longest = std::max(longest, ClockMs() - start);
    EXPECT_TRUE(entered) << "kept out by a thread that lets go and enters again";
    if (!entered) break;
    LeaveLibrary();
    Sleep(1);
  }
  stop = true;
  greedy.join();
  std::printf("longest wait behind a greedy thread: %llu ms\n",
              static_cast<unsigned long long>(longest));
  EXPECT_LT(longest, 100u);
}

TEST(Clock, MillisecondsFollowTheCounter) {
  const std::uint64_t first = ClockMs();
  Sleep(50);
  const std::uint64_t later = ClockMs();
  EXPECT_GE(later - first, 45u);
  EXPECT_LT(later - first, 500u);
  EXPECT_LE(ClockMs(), ClockMs());
  EXPECT_GE(ClockCounts(), CountsAtMs(ClockMs()));
}

// The library's thread sleeps the last stretch before a due time with
// SleepUntilCounts: it must never return before the count, or a callback
// would find nothing due yet.
TEST(Clock, ShortSleepNeverEndsBeforeItsCount) {
  SetUpShortSleep();
  for (const double ms : {-1.0, 0.0, 0.05, 0.3, 1.0, 2.5}) {
    for (int i = 0; i < 5; ++i) {
      const std::int64_t until = ClockCounts() + static_cast<std::int64_t>(ms * ClockCountsPerMs());
      SleepUntilCounts(until);
      const std::int64_t woke = ClockCounts();
      ASSERT_GE(woke, until) << "a sleep of " << ms << " ms ended "
                             << static_cast<double>(until - woke) / ClockCountsPerMs()
                             << " ms early";
    }
  }
  std::printf("short sleeps are precise here: %s\n", ShortSleepsArePrecise() ? "yes" : "no");
}

}  // namespace
