// The library lock (platform/win/library_lock.cpp) on its own: a call that
// cannot get in fails at its bound with ERROR_TIMEOUT, the owner is known,
// and a thread that lets go and enters again at once cannot keep a waiting
// thread out.
#include "platform/win/library_lock.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <utility>

#include "platform/win/clock.h"

namespace {

using namespace korvan::win;

// A thread that holds the lock from its start until Release.
struct Holder {
  std::atomic<bool> held{false}, release{false};
  std::thread thread{[this] {
    EnterLibraryWaiting();
    held = true;
    while (!release) Sleep(1);
    LeaveLibrary();
  }};
  Holder() {
    while (!held) Sleep(1);
  }
  void Release() {
    release = true;
    thread.join();
  }
};

TEST(LibraryLock, CallFailsAtTheBoundWhileTheLockIsHeld) {
  Holder holder;
  EXPECT_NE(LibraryOwner(), 0u);
  EXPECT_FALSE(HoldsLibrary());
  SetLastError(0);
  const std::uint64_t start = ClockMs();
  EXPECT_FALSE(EnterLibrary());
  const std::uint64_t took = ClockMs() - start;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_GE(took, kCallWaitMs - 20);
  EXPECT_LT(took, 3 * kCallWaitMs) << "waited past the bound";
  holder.Release();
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

// A waiter sleeps, and only once a hand-over has not come within its first
// moments. Held out for 900 ms it takes little CPU (a waiter that only
// yielded would take most of the 900 ms); behind a holder that keeps the
// lock for microseconds and lets go at once, as the library's thread and a
// window thread take turns with a backlog of sent deliveries, few of its
// entries sleep (a sleep and its wake-up cost each side a request to the
// system for every hand-over).
double ThreadCpuMs() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 10'000.0;
}

TEST(LibraryLock, WaitersSleepButNotAtOnce) {
  Holder holder;
  const LockCounts beforeHeld = LockCountsForTesting();
  double cpuMs = 0;
  std::atomic<bool> asking{false};
  std::thread waiter([&] {
    const double before = ThreadCpuMs();
    asking = true;
    EXPECT_TRUE(EnterLibrary());
    cpuMs = ThreadCpuMs() - before;
    LeaveLibrary();
  });
  while (!asking) Sleep(1);
  Sleep(900);
  holder.Release();
  waiter.join();
  const std::uint64_t sleptHeld = LockCountsForTesting().sleeps - beforeHeld.sleeps;

  std::atomic<bool> stop{false};
  std::atomic<unsigned> rounds{0};
  std::thread busy([&] {
    while (!stop) {
      EnterLibraryWaiting();
      const std::int64_t until =
          ClockCounts() + static_cast<std::int64_t>(0.01 * ClockCountsPerMs());
      while (ClockCounts() < until) {
      }
      LeaveLibrary();
      ++rounds;
    }
  });
  while (rounds < 2) Sleep(1);  // it runs
  // Until the two have taken turns a thousand times (a loaded machine may
  // leave either without the processor for a while).
  const LockCounts before = LockCountsForTesting();
  LockCounts after = before;
  for (int i = 0; i < 1'000'000 && after.handOvers - before.handOvers < 1000; ++i) {
    EnterLibraryWaiting();
    LeaveLibrary();
    if (i % 100 == 0) after = LockCountsForTesting();
  }
  after = LockCountsForTesting();
  stop = true;
  busy.join();
  const std::uint64_t handOvers = after.handOvers - before.handOvers;
  const std::uint64_t sleeps = after.sleeps - before.sleeps;
  std::printf(
      "a waiter held out 900 ms slept %llu times and took %.1f ms of CPU; behind a busy "
      "holder %llu of %llu hand-overs slept\n",
      static_cast<unsigned long long>(sleptHeld), cpuMs, static_cast<unsigned long long>(sleeps),
      static_cast<unsigned long long>(handOvers));
  EXPECT_GE(sleptHeld, 1u) << "the waiter did not sleep";
  EXPECT_LT(sleptHeld, 20u) << "the waiter woke for nothing";
  EXPECT_LT(cpuMs, 200.0) << "the waiter did not sleep";
  EXPECT_GE(handOvers, 1000u) << "the two threads did not take turns";
  EXPECT_LT(sleeps, handOvers / 4) << "waiters slept at once";
}

// A thread killed inside a call, at the worst instant: it holds the library
// and the lock's own guard. Every later call fails with ERROR_TIMEOUT at
// its bound instead of waiting for good, and the process still ends. The
// lock stays lost for the rest of the program.
std::atomic<DWORD> parkIn{0};
std::atomic<bool> parked{false};
void ParkMarkedThread() {
  if (GetCurrentThreadId() != parkIn) return;
  parked = true;
  for (;;) Sleep(1000);
}

DWORD WINAPI EnterAndStay(void*) { return EnterLibrary() ? 0 : 1; }

DWORD WINAPI CallAndRecord(void* result) {
  auto* record = static_cast<std::pair<bool, DWORD>*>(result);
  SetLastError(0);
  record->first = EnterLibrary();
  record->second = GetLastError();
  return 0;
}

TEST(LibraryLock, ZThreadKilledInsideACallLeavesLaterCallsFailingAtTheBound) {
  if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1)
    GTEST_SKIP() << "loses the lock for the rest of the program: run it alone (as CTest does)";
  SetInsideGuardHookForTesting(&ParkMarkedThread);
  DWORD victimId = 0;
  HANDLE victim = CreateThread(nullptr, 0, &EnterAndStay, nullptr, CREATE_SUSPENDED, &victimId);
  ASSERT_NE(victim, nullptr);
  parkIn = victimId;
  ResumeThread(victim);
  while (!parked) Sleep(1);
  ASSERT_TRUE(TerminateThread(victim, 9));
  WaitForSingleObject(victim, INFINITE);
  CloseHandle(victim);
  SetInsideGuardHookForTesting(nullptr);
  EXPECT_EQ(LibraryOwner(), victimId);

  for (int call = 0; call < 2; ++call) {
    // On a thread of its own, so that a call that waits for good fails the
    // test instead of hanging it.
    static std::pair<bool, DWORD> results[2];  // outlives a caller still waiting
    std::pair<bool, DWORD>& result = results[call];
    const std::uint64_t start = ClockMs();
    HANDLE caller = CreateThread(nullptr, 0, &CallAndRecord, &result, 0, nullptr);
    ASSERT_NE(caller, nullptr);
    const bool returned = WaitForSingleObject(caller, 5 * kCallWaitMs) == WAIT_OBJECT_0;
    const std::uint64_t took = ClockMs() - start;
    ASSERT_TRUE(returned) << "call " << call << " still waiting after " << took << " ms";
    CloseHandle(caller);
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_GE(took, kCallWaitMs - 20);
    EXPECT_LT(took, 3 * kCallWaitMs);
    std::printf("call %d after the kill: failed after %llu ms\n", call,
                static_cast<unsigned long long>(took));
  }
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
