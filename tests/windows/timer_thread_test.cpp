// The library's thread and its timer rule (platform/win/timer_thread.cpp),
// through KORVAN.DLL: due times on the clock's millisecond grid with no
// minimum added, a wake-up for an earlier due time, a due backlog drained
// back to back, and a schedule of period 0 bounded by the burst rule.
#include "tests/windows/fixture.h"

namespace {

using namespace korvan_test;

double MeanPeriod(const std::vector<Delivery>& log) {
  return log.size() < 2
             ? 0
             : (log.back().msAt - log.front().msAt) / static_cast<double>(log.size() - 1);
}

// One schedule alone: every period is its wDelay on the millisecond grid,
// plus the library thread's lateness in waking, which is not made up. So the
// mean is never below the period, and no whole millisecond per period is lost
// to rounding (that would make it 21 ms); a loaded machine's lateness stays
// well below that (means of 20.2 to 20.4 ms seen while other suites ran).
TEST_F(Korvan, LoneScheduleKeepsItsPeriod) {
  TestWindow& w = NewWindow();
  HSCHEDULE h = Schedule(w.hwnd, WM_TICK, 0, 0, 20, SCHEDULE_POST);
  ASSERT_NE(h, 0);
  Pump(2000);
  EXPECT_EQ(Delete(h), 1);
  const double mean = MeanPeriod(w.log);
  std::printf("lone schedule: %zu deliveries, mean period %.3f ms\n", w.log.size(), mean);
  EXPECT_GE(w.log.size(), 95u);
  EXPECT_GT(mean, 19.9);
  EXPECT_LT(mean, 20.8);
}

// The library's thread waits for a due time 2 s away; a schedule due in
// 50 ms wakes it.
TEST_F(Korvan, EarlierDueTimeWakesTheLibrarysThread) {
  TestWindow& w = NewWindow();
  HSCHEDULE hLong = Schedule(w.hwnd, WM_TICK, 0, 0, 2000, 0);
  ASSERT_NE(hLong, 0);
  Pump(100);
  const double start = NowMsExact();
  HSCHEDULE hShort = Schedule(w.hwnd, WM_TICK + 1, 0, 0, 50, 0);
  ASSERT_NE(hShort, 0);
  Pump(1000, [&] { return w.Count(WM_TICK + 1) != 0; });
  ASSERT_EQ(w.Count(WM_TICK + 1), 1u);
  const double after = w.log.back().msAt - start;
  EXPECT_GE(after, 49.0);
  EXPECT_LT(after, 500.0) << "the thread slept on to the later due time";
  EXPECT_EQ(Delete(hLong), 1);
  EXPECT_EQ(Delete(hShort), 1);
}

// Another thread calls ScheduleMessage (and deletes) every millisecond: each
// call re-arms the timer for the head's remaining time, and no re-arm
// pushes the head back. A 50 ms schedule keeps its deliveries.
TEST_F(Korvan, FrequentCallsLeaveTheHeadItsDeliveries) {
  TestWindow& w = NewWindow();
  TestWindow& probe = NewWindow();
  std::atomic<bool> stop{false};
  std::atomic<unsigned> calls{0};
  HSCHEDULE h = Schedule(w.hwnd, WM_TICK, 0, 0, 50, SCHEDULE_POST);
  ASSERT_NE(h, 0);
  std::thread caller([&] {
    while (!stop) {
      HSCHEDULE hProbe = Schedule(probe.hwnd, WM_TICK + 1, 0, 0, 60000, 0);
      Delete(hProbe);
      ++calls;
      Sleep(1);
    }
  });
  Pump(2000);
  stop = true;
  caller.join();
  std::printf("%u calls from another thread; %zu of 40 deliveries\n", calls.load(), w.log.size());
  EXPECT_GE(calls.load(), 200u);
  EXPECT_GE(w.log.size(), 36u) << "the calls pushed the head back";
  EXPECT_EQ(Delete(h), 1);
}

// Schedules of period 0 beside ten schedules of 10 ms, for 1 s: the ten keep
// their deliveries, and the period-0 ones are delivered at most twice per
// 10 ms each (the burst rule), yet at least once.
TEST_F(Korvan, PeriodZeroIsBoundedAndCostsOthersNothing) {
  constexpr size_t kOthers = 10;
  TestWindow& zero = NewWindow();
  TestWindow& others = NewWindow();
  HSCHEDULE hZero = Schedule(zero.hwnd, WM_TICK, 0, 0, 0, SCHEDULE_POST);
  ASSERT_NE(hZero, 0);
  std::vector<HSCHEDULE> handles;
  for (size_t i = 0; i < kOthers; ++i)
    handles.push_back(Schedule(others.hwnd, WM_TICK, i, 0, 10, SCHEDULE_POST));
  const double start = NowMsExact();
  Pump(1000);
  EXPECT_EQ(Delete(hZero), 1);
  for (HSCHEDULE h : handles) EXPECT_EQ(Delete(h), 1);
  const double span = NowMsExact() - start;
  std::printf("period 0: %zu in %.0f ms; ten of 10 ms: %zu\n", zero.log.size(), span,
              others.log.size());
  EXPECT_LE(zero.log.size(), static_cast<size_t>(span / 10.0 * 2.0) + 4) << "period 0 spins";
  EXPECT_GE(zero.log.size(), 50u);
  // 1000 asked for; lateness adds up per period (each period starts at its
  // re-queue), so a loaded machine gets somewhat fewer.
  EXPECT_GE(others.log.size(), kOthers * 100u * 8u / 10u) << "period 0 took the others' time";
}

// The same rule with sent deliveries and one window: a backlog of ten and a
// period-0 schedule, all due at once, go out back to back; the period-0 one
// comes again only after the next wake-up.
TEST_F(Korvan, PeriodZeroInABacklogWaitsForTheNextTick) {
  TestWindow& w = NewWindow();
  std::vector<HSCHEDULE> handles;
  handles.push_back(Schedule(w.hwnd, WM_TICK + 1, 0, 0, 0, 0));
  for (WPARAM i = 0; i < 10; ++i) handles.push_back(Schedule(w.hwnd, WM_TICK, i, 0, 100, 0));
  Pump(150);
  for (HSCHEDULE h : handles) EXPECT_EQ(Delete(h), 1);
  // In 150 ms: ten of 100 ms once (and once more, maybe), period 0 at most
  // twice per 10 ms.
  EXPECT_GE(w.Count(WM_TICK), 10u);
  EXPECT_LE(w.Count(WM_TICK + 1), 2u * 15u + 4u);
  EXPECT_GE(w.Count(WM_TICK + 1), 5u);
}

}  // namespace
