// The emulated host's message loop: the order at one instant, nested loops,
// deadlines and a run that cannot advance.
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

TEST_F(Messages, PostedFirstThenTimersLookingAgainEachTime) {
  HWND w = 0;
  w = Window("w");
  ASSERT_NE(w, 0);
  // Two timers due at 10; the first one's callback posts, which goes before
  // the second timer.
  static HWND sTarget;
  sTarget = w;
  const WORD t1 = SetTimer(0, 0, 10, [](HWND, UINT, INT16 nID, DWORD dwTime) -> WORD {
    gLog.push_back("T" + std::to_string(nID) + "@" + std::to_string(dwTime));
    PostMessage(sTarget, 3, 0, 0);
    return 0;
  });
  const WORD t2 = SetTimer(0, 0, 10, LogTimer);
  h::At(10, [w] {
    gLog.push_back("at");
    PostMessage(w, 1, 0, 0);
    PostMessage(w, 2, 0, 0);
  });
  EXPECT_TRUE(PostMessage(w, 0, 0, 0));
  EXPECT_TRUE(gLog.empty()) << "PostMessage does not run the procedure";

  EXPECT_EQ(h::RunUntil(10), h::RunStatus::Ok);
  const std::string a = "T" + std::to_string(t1) + "@10";
  const std::string b = "T" + std::to_string(t2) + "@10";
  EXPECT_EQ(gLog, (std::vector<std::string>{"w:0p", "at", "w:1p", "w:2p", a, "w:3p", b}));
}

// A due action goes before a message posted earlier: the loop looks at the
// actions before every dispatch.
TEST_F(Messages, DueActionsGoBeforePostedMessages) {
  const HWND w = Window("w");
  ASSERT_TRUE(PostMessage(w, 1, 0, 0));
  h::At(0, [w] {
    gLog.push_back("at");
    PostMessage(w, 2, 0, 0);
    h::At(0, [] { gLog.push_back("at again"); });
  });
  EXPECT_EQ(h::RunPending(), h::RunStatus::Ok);
  EXPECT_EQ(gLog, (std::vector<std::string>{"at", "at again", "w:1p", "w:2p"}));
}

TEST_F(Messages, AtActionsRunByTimeThenInOrderOfRegistration) {
  h::At(5, [] { gLog.push_back("b"); });
  h::At(3, [] { gLog.push_back("a"); });
  h::At(5, [] { gLog.push_back("c"); });
  h::At(9, [] { gLog.push_back("late"); });
  EXPECT_EQ(h::RunUntil(8), h::RunStatus::Ok);
  EXPECT_EQ(gLog, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(h::Now(), 8u);
}

TEST_F(Messages, SendMessageReentersWithANestedLoop) {
  HWND inner = Window("inner", [](UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    return msg == 7 ? static_cast<LRESULT>(wp) + lp : 0;
  });
  HWND outer = 0;
  outer = Window("outer", [&](UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg != 1) return 0;
    EXPECT_EQ(SendMessage(inner, 7, 40, 2), 42);
    PostMessage(inner, 8, 0, 0);
    // A loop inside the procedure: it delivers the posted message and the
    // timer, and may even send back to this very window.
    EXPECT_EQ(h::LoopDepth(), 1u);
    EXPECT_EQ(h::RunFor(20), h::RunStatus::Ok);
    EXPECT_EQ(SendMessage(outer, 2, 0, 0), 0);
    EXPECT_TRUE(h::InSendMessage()) << "still inside the outer send";
    return 99;
  });
  const WORD t = SetTimer(0, 0, 25, LogTimer);
  h::At(10, [outer] { EXPECT_EQ(SendMessage(outer, 1, 0, 0), 99); });

  EXPECT_EQ(h::RunUntil(10), h::RunStatus::Ok);
  EXPECT_EQ(h::Now(), 30u) << "the nested loop moved the clock on";
  EXPECT_EQ(h::LoopDepth(), 0u);
  EXPECT_EQ(gLog, (std::vector<std::string>{"outer:1s", "inner:7s", "inner:8p",
                                            "T" + std::to_string(t) + "@25", "outer:2s"}));
  EXPECT_FALSE(h::InSendMessage());
}

TEST_F(Messages, LoopsNestedTooDeepStopEveryLoop) {
  static unsigned sDeepest;
  static std::function<void()> sDive;
  sDeepest = 0;
  sDive = [] {
    sDeepest = std::max(sDeepest, h::LoopDepth());
    h::At(h::Now(), sDive);
    h::RunPending();
  };
  h::At(0, sDive);
  EXPECT_EQ(h::RunUntil(100), h::RunStatus::TooDeep);
  EXPECT_EQ(sDeepest, h::kMaxLoopDepth);
  EXPECT_EQ(h::LoopDepth(), 0u);
  EXPECT_NE(h::LastError().find("nested"), std::string::npos) << h::LastError();
  EXPECT_EQ(h::RunFor(1), h::RunStatus::TooDeep);
  sDive = nullptr;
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

// A loop dispatches nothing once the clock has passed its deadline: a
// procedure busy past it finishes its call and the loop ends, though work
// has fallen due meanwhile. The same holds for a nested loop, at its own
// deadline.
struct DeadlineCase {
  const char* what;
  unsigned resolution;
  WORD period;       // of the timer
  h::Millis busy;    // what each timer callback takes
  h::Millis at;      // when an action runs (0: none)
  h::Millis atBusy;  // what it takes
  h::Millis atPump;  // or how long its nested loop runs
  h::Millis until;
};

struct DeadlineRun {
  h::Millis busy = 0;
  std::vector<h::Millis> deadlines;  // of the loops in progress, innermost last
  std::vector<std::string> late;     // callbacks entered past their loop's deadline
  std::size_t calls = 0, nestedCalls = 0;
} gDeadline;

WORD BusyTimer(HWND, UINT, INT16, DWORD) {
  const h::Millis now = h::Now();
  ++gDeadline.calls;
  if (h::LoopDepth() > 1) ++gDeadline.nestedCalls;
  if (gDeadline.deadlines.empty() || now > gDeadline.deadlines.back() ||
      h::LoopDepth() != gDeadline.deadlines.size())
    gDeadline.late.push_back("callback at " + std::to_string(now) + ", depth " +
                             std::to_string(h::LoopDepth()));
  h::Busy(gDeadline.busy);
  return 0;
}

class LoopDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(LoopDeadline, NothingPastIt) {
  const DeadlineCase& c = GetParam();
  h::Options o;
  o.resolution = c.resolution;
  h::Reset(o);
  gDeadline = {};
  gDeadline.busy = c.busy;
  gDeadline.deadlines.push_back(c.until);
  ASSERT_NE(SetTimer(0, 0, c.period, BusyTimer), 0);
  if (c.at != 0) {
    h::At(c.at, [&c] {
      h::Busy(c.atBusy);
      if (c.atPump == 0) return;
      gDeadline.deadlines.push_back(h::Now() + c.atPump);
      EXPECT_EQ(h::RunFor(c.atPump), h::RunStatus::Ok);
      EXPECT_LE(h::Now(), gDeadline.deadlines.back() + c.busy) << "the nested loop ended";
      gDeadline.deadlines.pop_back();
    });
  }
  ASSERT_EQ(h::RunUntil(c.until), h::RunStatus::Ok);
  EXPECT_TRUE(gDeadline.late.empty()) << gDeadline.late.front();
  EXPECT_GT(h::Now(), c.until) << "the last call went on past the end and finished";
  EXPECT_LE(h::Now(), c.until + std::max(c.busy, c.atBusy));
  EXPECT_GT(gDeadline.calls, 0u);
  if (c.atPump != 0) {
    EXPECT_GT(gDeadline.nestedCalls, 0u) << "the nested loop dispatched";
  }
  KillTimer(0, h::Timers().at(0).id);
}

// At each resolution: callbacks busier than the timer's period, an action
// busy across the end while a timer is due, and a nested loop whose
// callbacks are busier than the loop is long.
INSTANTIATE_TEST_SUITE_P(
    Res, LoopDeadline,
    ::testing::Values(DeadlineCase{"slow-timer", 0, 1, 9, 0, 0, 0, 2403},
                      DeadlineCase{"busy-at-the-end", 0, 10, 0, 3949, 41, 0, 3952},
                      DeadlineCase{"slow-nested-loop", 0, 1, 9, 100, 0, 20, 300},
                      DeadlineCase{"slow-timer", 1, 1, 9, 0, 0, 0, 2403},
                      DeadlineCase{"busy-at-the-end", 1, 10, 0, 3949, 41, 0, 3952},
                      DeadlineCase{"slow-nested-loop", 1, 1, 9, 100, 0, 20, 300},
                      DeadlineCase{"slow-timer", 55, 1, 70, 0, 0, 0, 2403},
                      DeadlineCase{"busy-at-the-end", 55, 10, 0, 3949, 41, 0, 3952},
                      DeadlineCase{"slow-nested-loop", 55, 1, 70, 100, 0, 20, 300}),
    [](const ::testing::TestParamInfo<DeadlineCase>& param) {
      std::string name = param.param.what;
      std::replace(name.begin(), name.end(), '-', '_');
      return name + "_R" + std::to_string(param.param.resolution);
    });

}  // namespace
