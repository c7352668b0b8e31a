// Clock and timers of the emulated host, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/emu/host.h"

namespace {

using namespace korvan;
namespace h = korvan::host;

struct Fire {
  WORD id;
  DWORD tick;
};
std::vector<Fire> gFires;
WORD gKillAfter = 0;  // a callback kills its own timer at this many fires

WORD Record(HWND hwnd, UINT wMsg, INT16 nID, DWORD dwTime) {
  EXPECT_EQ(hwnd, 0);
  EXPECT_EQ(wMsg, WM_TIMER);
  if (!h::GetOptions().realTime) {
    EXPECT_EQ(dwTime, GetCurrentTime());
  }
  gFires.push_back({static_cast<WORD>(nID), dwTime});
  if (gKillAfter != 0 && gFires.size() == gKillAfter) KillTimer(0, static_cast<WORD>(nID));
  return 0;
}

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    gFires.clear();
    gKillAfter = 0;
  }
  void Start(h::Options o = {}) { h::Reset(o); }
  std::vector<DWORD> Ticks() const {
    std::vector<DWORD> out;
    for (const Fire& f : gFires) out.push_back(f.tick);
    return out;
  }
};

TEST_F(Timers, FireTimesFollowTheResolutionRule) {
  struct Case {
    unsigned resolution;
    h::Millis armedAt;
    WORD interval;
    std::vector<DWORD> fires;  // the first three
  };
  const Case cases[] = {
      {0, 0, 10, {10, 20, 30}},
      {0, 7, 5, {12, 17, 22}},
      {1, 3, 10, {13, 23, 33}},
      {1, 5, 0, {5, 6, 7}},  // interval 0: due at once, then each tick
      {10, 3, 10, {20, 30, 40}},
      {10, 5, 5, {10, 20, 30}},
      {10, 0, 0, {0, 10, 20}},
      {10, 1, 0, {10, 20, 30}},
      {10, 20, 10, {30, 40, 50}},
      {55, 0, 1, {54, 109, 164}},  // tick k at floor(k * 54.925)
      {55, 0, 55, {109, 164, 219}},
      {55, 100, 0, {109, 164, 219}},
      {55, 0, 1000, {1043, 2087, 3130}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "R=" << c.resolution << " a=" << c.armedAt << " i=" << c.interval);
    gFires.clear();
    h::Options o;
    o.resolution = c.resolution;
    Start(o);
    h::Busy(c.armedAt);
    const WORD id = SetTimer(0, 0, c.interval, Record);
    ASSERT_NE(id, 0);
    ASSERT_EQ(h::Timers().size(), 1u);
    EXPECT_EQ(h::Timers()[0].armedAt, c.armedAt);
    EXPECT_EQ(h::Timers()[0].nextFire, c.fires[0]);
    ASSERT_EQ(h::RunUntil(c.fires[2]), h::RunStatus::Ok);
    EXPECT_EQ(Ticks(), c.fires);
    EXPECT_EQ(h::Now(), c.fires[2]);
  }
}

TEST_F(Timers, PeriodicUntilKilledFromItsOwnCallback) {
  Start();
  gKillAfter = 3;
  const WORD id = SetTimer(0, 0, 100, Record);
  EXPECT_EQ(h::RunUntil(10'000), h::RunStatus::Ok);
  ASSERT_EQ(gFires.size(), 3u);
  for (const Fire& f : gFires) EXPECT_EQ(f.id, id);
  EXPECT_TRUE(h::Timers().empty());
  EXPECT_FALSE(KillTimer(0, id)) << "already gone";
  EXPECT_EQ(h::Now(), 10'000u);
}

TEST_F(Timers, ALateCallbackReArmsFromWhenItRan) {
  Start();
  SetTimer(0, 0, 10, Record);
  h::Busy(35);  // the procedure in progress holds the loop up
  h::RunUntil(50);
  EXPECT_EQ(Ticks(), (std::vector<DWORD>{35, 45}));
}

TEST_F(Timers, IdentifiersAreNewAndNonzero) {
  Start();
  std::vector<WORD> seen;
  for (int i = 0; i < 40; ++i) {
    const WORD id = SetTimer(0, 0, 10, Record);
    ASSERT_NE(id, 0);
    for (WORD old : seen) EXPECT_NE(id, old);
    seen.push_back(id);
    EXPECT_TRUE(KillTimer(0, id));
  }
  EXPECT_FALSE(KillTimer(0, 0));
  EXPECT_FALSE(KillTimer(0, 0x7777));
}

TEST_F(Timers, LimitAndFailSpanRefuseTimersAndTheSpySeesIt) {
  h::Options o;
  o.maxTimers = 2;
  o.setTimerFailFrom = 10;
  o.setTimerFailUntil = 20;
  Start(o);
  std::vector<std::pair<WORD, WORD>> sets;  // (interval, result)
  std::vector<WORD> kills;
  h::SetSpy({[&](WORD interval, WORD result) { sets.emplace_back(interval, result); },
             [&](WORD id) { kills.push_back(id); }, nullptr});

  const WORD a = SetTimer(0, 0, 1, Record);
  const WORD b = SetTimer(0, 0, 2, Record);
  EXPECT_NE(a, 0);
  EXPECT_NE(b, 0);
  EXPECT_EQ(SetTimer(0, 0, 3, Record), 0) << "beyond the limit";
  KillTimer(0, a);
  h::SetMaxTimers(3);
  h::Busy(9);
  const WORD c = SetTimer(0, 0, 4, Record);
  EXPECT_NE(c, 0);
  KillTimer(0, c);
  h::Busy(1);  // run time 10: the span starts
  EXPECT_EQ(SetTimer(0, 0, 5, Record), 0);
  h::Busy(9);
  EXPECT_EQ(SetTimer(0, 0, 6, Record), 0);
  h::Busy(1);  // 20: past it
  const WORD e = SetTimer(0, 0, 7, Record);
  EXPECT_NE(e, 0);
  h::SetTimerFailSpan(20, 21);
  EXPECT_EQ(SetTimer(0, 0, 8, Record), 0);

  EXPECT_EQ(sets, (std::vector<std::pair<WORD, WORD>>{
                      {1, a}, {2, b}, {3, 0}, {4, c}, {5, 0}, {6, 0}, {7, e}, {8, 0}}));
  EXPECT_EQ(kills, (std::vector<WORD>{a, c}));
  EXPECT_EQ(SetTimer(7, 0, 10, Record), 0) << "only timers without a window";
  EXPECT_EQ(SetTimer(0, 0, 10, nullptr), 0);
}

TEST_F(Timers, SpySeesEachCallbackBeforeItRuns) {
  Start();
  std::vector<std::pair<WORD, std::size_t>> seen;  // (id, fires so far)
  h::SetSpy({nullptr, nullptr, [&](TIMERPROC proc, WORD id) {
               EXPECT_EQ(proc, &Record);
               seen.emplace_back(id, gFires.size());
             }});
  const WORD id = SetTimer(0, 0, 10, Record);
  h::RunUntil(30);
  EXPECT_EQ(seen, (std::vector<std::pair<WORD, std::size_t>>{{id, 0}, {id, 1}, {id, 2}}));
}

TEST_F(Timers, ClockWrapsAt2To32) {
  h::Options o;
  o.startTick = 0xFFFFFF00u;
  Start(o);
  EXPECT_EQ(GetCurrentTime(), 0xFFFFFF00u);
  SetTimer(0, 0, 100, Record);
  h::RunUntil(300);
  EXPECT_EQ(Ticks(), (std::vector<DWORD>{0xFFFFFF64u, 0xFFFFFFC8u, 0x0000002Cu}));
  EXPECT_EQ(GetCurrentTime(), 0x0000002Cu);
  EXPECT_EQ(h::Now(), 300u) << "run time does not wrap";
  EXPECT_EQ(static_cast<DWORD>(gFires[2].tick - gFires[1].tick), 100u);
}

TEST_F(Timers, AnIdealTimerOfIntervalZeroStallsTheRun) {
  h::Options o;
  o.resolution = 0;
  Start(o);
  SetTimer(0, 0, 0, Record);
  EXPECT_EQ(h::RunUntil(100), h::RunStatus::Stalled);
  EXPECT_EQ(gFires.size(), h::kMaxDispatchesPerInstant);
  EXPECT_EQ(h::Now(), 0u);
  EXPECT_NE(h::LastError().find("cannot advance"), std::string::npos) << h::LastError();
  // Every later loop refuses at once, until Reset.
  gFires.clear();
  EXPECT_EQ(h::RunPending(), h::RunStatus::Stalled);
  EXPECT_EQ(h::RunFor(10), h::RunStatus::Stalled);
  EXPECT_TRUE(gFires.empty());
  Start();
  EXPECT_EQ(h::RunFor(10), h::RunStatus::Ok);
  EXPECT_EQ(h::LastError(), "");
}

TEST_F(Timers, RealTimeSleepsToTheTimerAndRefusesIdealResolution) {
  h::Options o;
  o.realTime = true;
  o.resolution = 0;
  ::testing::internal::CaptureStderr();
  Start(o);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h::GetOptions().resolution, 1u);
  EXPECT_NE(err.find("virtual time only"), std::string::npos) << err;
  EXPECT_NE(h::LastError().find("virtual time only"), std::string::npos);

  SetTimer(0, 0, 5, Record);
  EXPECT_EQ(h::RunFor(30), h::RunStatus::Ok);
  EXPECT_GE(h::Now(), 30u);
  ASSERT_GE(gFires.size(), 1u);
  EXPECT_LE(gFires.size(), 6u);
  for (std::size_t i = 1; i < gFires.size(); ++i)
    EXPECT_GE(static_cast<DWORD>(gFires[i].tick - gFires[i - 1].tick), 5u);
}

// The timer is re-armed before its callback runs: a callback that runs a
// nested loop shorter than the interval is not entered again from it.
TEST_F(Timers, ACallbackRunningANestedLoopIsNotReentered) {
  Start();
  static unsigned sDepth, sDeepest;
  sDepth = sDeepest = 0;
  const WORD id = SetTimer(0, 0, 10, [](HWND, UINT, INT16 nID, DWORD dwTime) -> WORD {
    sDeepest = std::max(sDeepest, ++sDepth);
    gFires.push_back({static_cast<WORD>(nID), dwTime});
    EXPECT_EQ(h::RunFor(5), h::RunStatus::Ok);
    --sDepth;
    return 0;
  });
  ASSERT_NE(id, 0);
  EXPECT_EQ(h::RunUntil(30), h::RunStatus::Ok);
  EXPECT_EQ(sDeepest, 1u) << "entered again from its own nested loop";
  EXPECT_EQ(Ticks(), (std::vector<DWORD>{10, 20, 30}));
}

// A callback that re-arms itself with interval 0 is called again at once
// while its burst goes on; a callback that posts nothing, or what one before
// it in the burst posted, spends the burst, and the next comes on the tick
// after the burst's start (not after the re-arm).
struct Step {
  UINT message;  // posted to the window; 0 posts nothing
  h::Millis busy;
};
std::vector<Step> gSteps;
HWND gTarget = 0;

WORD FollowSteps(HWND, UINT, INT16 nID, DWORD dwTime) {
  const std::size_t i = gFires.size();
  gFires.push_back({static_cast<WORD>(nID), dwTime});
  if (gSteps[i].message != 0) PostMessage(gTarget, gSteps[i].message, 0, 0);
  h::Busy(gSteps[i].busy);
  KillTimer(0, static_cast<WORD>(nID));
  if (i + 1 < gSteps.size()) SetTimer(0, 0, 0, FollowSteps);
  return 1;
}

TEST_F(Timers, IntervalZeroFromACallbackFollowsTheBurstRule) {
  struct Case {
    unsigned resolution;
    std::vector<Step> steps;
    std::vector<DWORD> fires;
  };
  const Case cases[] = {
      {10, {{1, 0}, {2, 0}, {3, 0}, {1, 0}, {1, 0}}, {10, 10, 10, 10, 20}},
      {10, {{0, 0}, {0, 0}, {1, 0}}, {10, 20, 30}},
      {1, {{1, 0}, {0, 0}, {1, 0}}, {1, 1, 2}},
      // The burst of 10 is spent at 22; its tick after 10 has passed, so the
      // next callback comes at once and starts a burst of its own.
      {10, {{1, 12}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, {10, 22, 22, 22, 30}},
      {55, {{1, 0}, {1, 0}, {1, 0}}, {54, 54, 109}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "R=" << c.resolution << ", " << c.steps.size() << " steps");
    gFires.clear();
    gSteps = c.steps;
    h::Options o;
    o.resolution = c.resolution;
    Start(o);
    gTarget = h::CreateWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    h::Busy(1);
    ASSERT_NE(SetTimer(0, 0, 0, FollowSteps), 0);
    ASSERT_EQ(h::RunUntil(200), h::RunStatus::Ok);
    EXPECT_EQ(Ticks(), c.fires);
  }
}

HWND gA = 0;
WORD SendNextToA(HWND, UINT, INT16 nID, DWORD dwTime) {
  gFires.push_back({static_cast<WORD>(nID), dwTime});
  SendMessage(gA, static_cast<UINT>(gFires.size()), 0, 0);
  KillTimer(0, static_cast<WORD>(nID));
  if (gFires.size() < 3) SetTimer(0, 0, 0, SendNextToA);
  return 1;
}

// What a procedure sends on is not the callback's own delivery: the burst
// goes on while the callback hands over 1, 2, 3, though A's procedure sends
// 99 to B each time.
TEST_F(Timers, WhatAProcedureSendsOnIsNotTheCallbacksDelivery) {
  h::Options o;
  o.resolution = 10;
  Start(o);
  const HWND b = h::CreateWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  gA = h::CreateWindow([b](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
    SendMessage(b, 99, 0, 0);
    return 0;
  });
  ASSERT_NE(SetTimer(0, 0, 10, SendNextToA), 0);
  ASSERT_EQ(h::RunUntil(100), h::RunStatus::Ok);
  EXPECT_EQ(Ticks(), (std::vector<DWORD>{10, 10, 10}));
}

// The 55 ms grid past the run time its 64-bit arithmetic holds: the next
// fire is the same formula in 128 bits.
TEST_F(Timers, The55msGridHoldsAtRunTimesPastTheFastPath) {
  h::Options o;
  o.resolution = 55;
  Start(o);
  const h::Millis start = 100'000'000'000'000'000ull;  // about 10^17 ms
  h::Busy(start);
  ASSERT_NE(SetTimer(0, 0, 1000, Record), 0);
  using U = unsigned __int128;
  const U target = U{start} + 1000;
  const U k = (target * 1000 + 54925 - 1) / 54925;
  const U expected = k * 54925 / 1000;
  ASSERT_EQ(h::Timers().size(), 1u);
  EXPECT_TRUE(U{h::Timers()[0].nextFire} == expected)
      << h::Timers()[0].nextFire << " against " << static_cast<h::Millis>(expected);
}

// The strict mode: a stale dwTime, and a result other than 1 stops the run.
TEST_F(Timers, StrictCallbacksGetAStaleTimeAndMustReturnOne) {
  h::Options o;
  o.strictTimerCallbacks = true;
  o.startTick = 100;
  Start(o);
  static DWORD sTime;
  static WORD sResult;
  sResult = 1;
  SetTimer(0, 0, 10, [](HWND, UINT, INT16, DWORD dwTime) -> WORD {
    sTime = dwTime;
    return sResult;
  });
  EXPECT_EQ(h::RunUntil(20), h::RunStatus::Ok);
  EXPECT_EQ(sTime, static_cast<DWORD>(120 - 30'000)) << "30 s behind, across the wrap";
  sResult = 0;
  EXPECT_EQ(h::RunUntil(40), h::RunStatus::Stopped);
  EXPECT_EQ(h::Now(), 30u);
  EXPECT_NE(h::LastError().find("returned 0"), std::string::npos) << h::LastError();
}

}  // namespace
