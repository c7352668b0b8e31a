// The emulated host's timers: identifiers, limits, the spy, and the burst
// rule on the timer table, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/host/fixture.h"

namespace {

using namespace korvan;
using namespace korvan::host_test;
namespace h = korvan::host;

TEST_F(Timers, PeriodicUntilKilledFromItsOwnCallback) {
  Start();
  // Fires come at 100, 200 and 300; the third kills the timer, and the run still goes on to its
  // end with nothing left to do.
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
  // Due at 10 but run at 35, the timer is next due at 45, not at 40 or 20; missed periods are not
  // made up. The one after, 55, lies past the end.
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
    // Killed before the next is set, so just one timer lives at a time and a repeated id would
    // mean that a freed one was reused.
    EXPECT_TRUE(KillTimer(0, id));
  }
  EXPECT_FALSE(KillTimer(0, 0));
  EXPECT_FALSE(KillTimer(0, 0x7777));
}

// Identifiers come round after 65535 and skip the ones still live.
TEST_F(Timers, IdentifiersAfterTheWrapSkipLiveOnes) {
  h::Options o;
  o.maxTimers = 0xFFFF;
  Start(o);
  const WORD first = SetTimer(0, 0, 10, Record);
  const WORD second = SetTimer(0, 0, 10, Record);
  ASSERT_EQ(first, 1);
  ASSERT_EQ(second, 2);
  ASSERT_TRUE(KillTimer(0, first));
  for (unsigned id = 3; id <= 0xFFFF; ++id) {
    ASSERT_EQ(SetTimer(0, 0, 10, Record), id);
    ASSERT_TRUE(KillTimer(0, static_cast<WORD>(id)));
  }
  EXPECT_EQ(SetTimer(0, 0, 10, Record), 1) << "free again";
  EXPECT_EQ(SetTimer(0, 0, 10, Record), 3) << "2 is still live";
}

// Reset() leaves no timer of the last run: none is listed or can be killed,
// and identifiers start again at 1.
TEST_F(Timers, ResetLeavesNoTimerOfTheLastRun) {
  Start();
  std::vector<WORD> old;
  for (int i = 0; i < 3; ++i) old.push_back(SetTimer(0, 0, 10, Record));
  ASSERT_EQ(old, (std::vector<WORD>{1, 2, 3}));
  Start();
  EXPECT_TRUE(h::Timers().empty());
  for (WORD id : old) EXPECT_FALSE(KillTimer(0, id)) << id;
  EXPECT_EQ(SetTimer(0, 0, 10, Record), 1);
  EXPECT_EQ(SetTimer(0, 0, 10, Record), 2);
  EXPECT_EQ(h::RunUntil(10), h::RunStatus::Ok);
  EXPECT_EQ(gFires.size(), 2u);
}

TEST_F(Timers, LimitAndFailSpanRefuseTimersAndTheSpySeesIt) {
  h::Options o;
  o.maxTimers = 2;
  o.setTimerFailFrom = 10;
  o.setTimerFailUntil = 20;
  Start(o);
  std::vector<std::pair<WORD, WORD>> sets;  // (interval, result)
  std::vector<WORD> kills;
  // The slots are set, kill and callback, in that order; the first is told of refused calls too,
  // with result 0.
  h::SetSpy({[&](WORD interval, WORD result) { sets.emplace_back(interval, result); },
             [&](WORD id) { kills.push_back(id); }, nullptr});

  const WORD a = SetTimer(0, 0, 1, Record);
  const WORD b = SetTimer(0, 0, 2, Record);
  EXPECT_NE(a, 0);
  EXPECT_NE(b, 0);
  EXPECT_EQ(SetTimer(0, 0, 3, Record), 0) << "beyond the limit";
  KillTimer(0, a);
  // With room for three and at most two alive from here on, the refusals below come from the fail
  // span and not from the limit.
  h::SetMaxTimers(3);
  h::Busy(9);
  const WORD c = SetTimer(0, 0, 4, Record);
  EXPECT_NE(c, 0);
  KillTimer(0, c);
  h::Busy(1);  // run time 10: the span starts
  EXPECT_EQ(SetTimer(0, 0, 5, Record), 0);
  // Run time 19, the last millisecond of the span; its start is included and its end is not.
  h::Busy(9);
  EXPECT_EQ(SetTimer(0, 0, 6, Record), 0);
  h::Busy(1);  // 20: past it
  const WORD e = SetTimer(0, 0, 7, Record);
  EXPECT_NE(e, 0);
  // Run time is still 20, so the same instant that just allowed a timer now refuses one.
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
  // Counts of 0, 1 and 2 show the spy was called before Record logged that fire.
  EXPECT_EQ(seen, (std::vector<std::pair<WORD, std::size_t>>{{id, 0}, {id, 1}, {id, 2}}));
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

// Plays one step per call, indexed by the fires so far. It replaces its own timer with one of
// interval 0 while steps remain; the last step leaves none, so the run can reach its end.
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
      // The re-arm of 10 fires at 22, past the burst's tick of 20: it starts a
      // burst of its own, which its repeat spends until 30.
      {10, {{1, 12}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, {10, 22, 22, 30, 30}},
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

// A client's interval 0 (armed from a posted message's procedure, outside
// any callback, when the second message comes) after a spent burst waits
// for that burst's tick; before the burst is spent, and once the tick has
// come, it is due at once on the grid.
TEST_F(Timers, AClientsIntervalZeroAfterASpentBurstWaitsForItsTick) {
  struct Case {
    std::vector<Step> steps;  // the burst's callbacks, from 10
    DWORD clientFires;        // when the timer the window's procedure arms fires
  };
  const Case cases[] = {
      {{{1, 0}, {1, 0}}, 20},   // the repeat spends the burst of 10
      {{{1, 0}, {2, 0}}, 10},   // two deliveries, nothing spent
      {{{1, 0}, {1, 12}}, 30},  // spent, but its tick of 20 has passed by 22
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.steps.size() << " steps, client at " << c.clientFires);
    gFires.clear();
    gSteps = c.steps;
    h::Options o;
    o.resolution = 10;
    Start(o);
    static int sReceived;
    sReceived = 0;
    gTarget = h::CreateWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
      if (++sReceived == 2) {
        SetTimer(0, 0, 0, [](HWND, UINT, INT16 nID, DWORD dwTime) -> WORD {
          gFires.push_back({0xFFFF, dwTime});
          KillTimer(0, static_cast<WORD>(nID));
          return 1;
        });
      }
      return 0;
    });
    ASSERT_NE(SetTimer(0, 0, 10, FollowSteps), 0);
    ASSERT_EQ(h::RunUntil(100), h::RunStatus::Ok);
    auto client =
        std::find_if(gFires.begin(), gFires.end(), [](const Fire& f) { return f.id == 0xFFFF; });
    ASSERT_NE(client, gFires.end());
    EXPECT_EQ(client->tick, c.clientFires);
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

}  // namespace
