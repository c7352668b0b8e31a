// The emulated host's run control: Stop, Busy, the strict timer mode, and the
// run's first reason to end.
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

TEST_F(Messages, StopEndsTheRunAndBusyMovesTimeWithoutALoop) {
  HWND w = Window("w");
  h::At(5, [w] {
    PostMessage(w, 1, 0, 0);
    h::Busy(20);
    EXPECT_EQ(h::Now(), 25u);
    EXPECT_EQ(gLog.size(), 0u) << "Busy runs no loop";
  });
  h::At(30, [] { h::Stop(); });
  h::At(40, [] { gLog.push_back("never"); });
  EXPECT_EQ(h::RunUntil(100), h::RunStatus::Stopped);
  EXPECT_EQ(h::Now(), 30u);
  EXPECT_EQ(gLog, (std::vector<std::string>{"w:1p"}));
  EXPECT_EQ(h::RunPending(), h::RunStatus::Stopped);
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

// Once the run has ended, a later reason changes neither its status nor
// what LastError() says: the loops nested too deep, then Stop() is called,
// then a strict callback would stop it too.
TEST_F(Messages, TheFirstReasonToEndTheRunStays) {
  static std::function<void()> sDive;
  sDive = [] {
    h::At(h::Now(), sDive);
    h::RunPending();
  };
  h::At(0, sDive);
  ASSERT_EQ(h::RunUntil(100), h::RunStatus::TooDeep);
  const std::string first = h::LastError();
  ASSERT_NE(first.find("nested deeper"), std::string::npos) << first;
  h::Stop();
  EXPECT_EQ(h::RunFor(1), h::RunStatus::TooDeep);
  EXPECT_EQ(h::LastError(), first);
  sDive = nullptr;

  h::Reset();
  EXPECT_EQ(h::RunFor(1), h::RunStatus::Ok) << "a new run";
  h::Stop();
  h::Stop();
  EXPECT_EQ(h::RunFor(1), h::RunStatus::Stopped);
  EXPECT_EQ(h::LastError(), "the run was stopped by Stop()");
}

}  // namespace
