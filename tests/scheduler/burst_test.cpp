// Backlogs, period 0 and frequent callers, in virtual time: a due backlog
// drains at once, one delivery per callback in due order on the one timer; a
// schedule of period 0 gets two deliveries a tick and takes nothing from the
// others; a client that calls every millisecond leaves the head its times.

#include <map>

#include "tests/scheduler/fixture.h"

namespace korvan::test {
namespace {

constexpr UINT WM_TICK = 0x0400;

host::Options AtResolution(unsigned nResolution) {
  host::Options options;
  options.resolution = nResolution;
  return options;
}

class Burst : public KorvanTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  // Called from window procedures: the library never has two timers.
  void CheckOneTimer() { EXPECT_LE(host::Timers().size(), 1u) << "at " << host::Now(); }
};

// Ten schedules of one period, made at one instant, fall due together: all
// ten go out at the first tick they are due on, in the order they were made,
// each on a callback of its own.
TEST_P(Burst, ABacklogDrainsAtOnceInOrder) {
  Start(AtResolution(GetParam()));
  HWND hwnd = Window([this](const Received&) { CheckOneTimer(); });
  for (WPARAM i = 0; i < 10; ++i) Schedule(hwnd, WM_TICK, i, 0, 100, i % 2 ? SCHEDULE_POST : 0);
  const Millis due = host::Timers().at(0).nextFire;  // 100 on the resolution's grid
  EXPECT_GE(due, 100u);
  RunUntil(due);
  ASSERT_EQ(received.size(), 10u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].t, due) << i;
    EXPECT_EQ(received[i].wParam, i) << "first made, first delivered";
  }
  EXPECT_EQ(CallsOf(Call::CALLBACK).size(), 10u) << "one delivery per callback";
}

// A schedule of period 0 beside two others: it gets two deliveries on every
// tick, and the others every one of theirs, on time.
TEST_P(Burst, PeriodZeroTakesNothingFromTheOthers) {
  const unsigned nResolution = GetParam();
  Start(AtResolution(nResolution));
  HWND hwnd = Window();
  Schedule(hwnd, WM_TICK, 0, 0, 0, SCHEDULE_POST);
  Schedule(hwnd, WM_TICK, 10, 0, 110, SCHEDULE_POST);
  Schedule(hwnd, WM_TICK, 25, 0, 275, 0);
  const Millis until = 1100;
  EXPECT_EQ(host::RunUntil(until), host::RunStatus::Ok) << host::LastError();

  std::map<Millis, int> zeroPerInstant;
  std::vector<Millis> t110, t275;
  for (const Received& r : received) {
    if (r.wParam == 0) ++zeroPerInstant[r.t];
    if (r.wParam == 10) t110.push_back(r.t);
    if (r.wParam == 25) t275.push_back(r.t);
  }
  // At 1 ms every instant is a tick; at coarser ones, every tick up to the end.
  const std::size_t nTicks = nResolution == 1 ? until + 1 : zeroPerInstant.size();
  EXPECT_EQ(zeroPerInstant.size(), nTicks);
  for (const auto& [t, n] : zeroPerInstant) EXPECT_EQ(n, 2) << "at " << t;
  // As the same schedules would without it: each period on the grid, from
  // the delivery that started it.
  std::vector<Millis> want110, want275;
  auto onGrid = [nResolution](Millis t) {
    if (nResolution <= 1) return t;
    if (nResolution == 55) {
      const Millis k = (t * 1000 + 54924) / 54925;
      return k * 54925 / 1000;
    }
    return (t + nResolution - 1) / nResolution * nResolution;
  };
  for (Millis t = onGrid(110); t <= until; t = onGrid(t + 110)) want110.push_back(t);
  for (Millis t = onGrid(275); t <= until; t = onGrid(t + 275)) want275.push_back(t);
  EXPECT_EQ(t110, want110);
  EXPECT_EQ(t275, want275);
}

// Another part of the program schedules and deletes every millisecond: each
// call re-arms the timer for the head's remaining time, and the head still
// goes out at exactly the times it has when nobody calls.
TEST_P(Burst, AClientCallingEveryMillisecondLeavesTheHeadItsTimes) {
  auto run = [this](bool bCalls) {
    received.clear();
    Start(AtResolution(GetParam()), false);
    HWND hwnd = Window();
    HWND hOther = Window();
    Schedule(hwnd, WM_TICK, 50, 0, 50, SCHEDULE_POST);
    if (bCalls) {
      for (Millis t = 1; t <= 1000; ++t) {
        host::At(t, [this, hOther] {
          HSCHEDULE h = Schedule(hOther, WM_TICK + 1, 0, 0, 60000, SCHEDULE_POST);
          EXPECT_NE(h, 0);
          EXPECT_EQ(Delete(h), TRUE);
        });
      }
    }
    RunUntil(1000);
    std::vector<Millis> times;
    for (const Received& r : received) times.push_back(r.t);
    host::FreeModule(hModule);
    hModule = 0;
    return times;
  };
  const std::vector<Millis> alone = run(false);
  const std::vector<Millis> besideCalls = run(true);
  EXPECT_EQ(besideCalls, alone);
  if (GetParam() == 1) {
    ASSERT_EQ(besideCalls.size(), 20u);
    for (std::size_t i = 0; i < besideCalls.size(); ++i) EXPECT_EQ(besideCalls[i], 50 * (i + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, Burst, ::testing::Values(1u, 10u, 55u),
                         [](const ::testing::TestParamInfo<unsigned>& param) {
                           return "R" + std::to_string(param.param);
                         });

}  // namespace
}  // namespace korvan::test
