// The emulated host's clock and tick grid, in virtual time and in real time.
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
  // A loaded machine may end the run past 30 ms; no more fires than the
  // time the run took allows, each a period after the last.
  EXPECT_LE(gFires.size(), h::Now() / 5) << "in " << h::Now() << " ms";
  for (std::size_t i = 1; i < gFires.size(); ++i)
    EXPECT_GE(static_cast<DWORD>(gFires[i].tick - gFires[i - 1].tick), 5u);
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

// Near 2^64 ms of run time the grid saturates: a tick that would lie past
// the largest run time is taken as that run time, never as a small one that
// has wrapped round.
TEST_F(Timers, TheGridSaturatesNear2To64) {
  using U = unsigned __int128;
  const U top = U{~h::Millis{0}};
  for (const unsigned resolution : {10u, 55u}) {
    unsigned saturated = 0;
    for (h::Millis back = 1; back <= 130; ++back) {
      h::Options o;
      o.resolution = resolution;
      Start(o);
      const h::Millis target = ~h::Millis{0} - back;
      h::Busy(target - 1);
      ASSERT_NE(SetTimer(0, 0, 1, Record), 0);
      U tick;
      if (resolution == 55) {
        const U k = (U{target} * 1000 + 54925 - 1) / 54925;
        tick = k * 54925 / 1000;
      } else {
        tick = (U{target} + resolution - 1) / resolution * resolution;
      }
      const h::Millis want = static_cast<h::Millis>(tick > top ? top : tick);
      saturated += tick > top;
      ASSERT_EQ(h::Timers().size(), 1u);
      EXPECT_EQ(h::Timers()[0].nextFire, want) << "R=" << resolution << ", 2^64 - 1 - " << back;
    }
    EXPECT_GT(saturated, 0u) << "R=" << resolution << ": no target past the last tick";
  }
}

}  // namespace
