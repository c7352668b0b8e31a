// The scheduler through its exports, in virtual time on the emulated host.

#include <algorithm>
#include <set>

#include "tests/scheduler/fixture.h"

namespace korvan::test {
namespace {

constexpr UINT WM_A = 0x0400;
constexpr UINT WM_B = 0x0401;
constexpr UINT WM_C = 0x0402;

host::Options Resolution(unsigned nResolution, DWORD dwStartTick = 0) {
  host::Options options;
  options.resolution = nResolution;
  options.startTick = dwStartTick;
  return options;
}

// --- The two-schedule timeline -------------------------------------------------

struct TimelineCase {
  unsigned nResolution;
  Millis until;
  std::vector<std::pair<Millis, UINT>> deliveries;
};

class TwoSchedules : public KorvanTest, public ::testing::WithParamInterface<TimelineCase> {};

// A every 100 ms and B every 250 ms, both scheduled at 0. Each delivery
// re-queues its entry from the moment of the callback, so at resolution 0
// B (re-queued at 250) stays ahead of A (re-queued at 400) at 500; at a
// coarser resolution the timer's lateness shifts every later period.
TEST_P(TwoSchedules, DeliverInDueOrder) {
  const TimelineCase& c = GetParam();
  Start(Resolution(c.nResolution));
  HWND hwnd = Window();
  ASSERT_NE(Schedule(hwnd, WM_A, 0, 0, 100, SCHEDULE_POST), 0);
  ASSERT_NE(Schedule(hwnd, WM_B, 0, 0, 250, SCHEDULE_POST), 0);
  RunUntil(c.until);

  EXPECT_EQ(Deliveries(), c.deliveries);
}

INSTANTIATE_TEST_SUITE_P(
    Resolutions, TwoSchedules,
    ::testing::Values(TimelineCase{0,
                                   500,
                                   {{100, WM_A},
                                    {200, WM_A},
                                    {250, WM_B},
                                    {300, WM_A},
                                    {400, WM_A},
                                    {500, WM_B},
                                    {500, WM_A}}},
                      // At 1 ms every instant is a tick; the second delivery at 500
                      // comes on the callback right after the first, as at resolution 0.
                      TimelineCase{1,
                                   760,
                                   {{100, WM_A},
                                    {200, WM_A},
                                    {250, WM_B},
                                    {300, WM_A},
                                    {400, WM_A},
                                    {500, WM_B},
                                    {500, WM_A},
                                    {600, WM_A},
                                    {700, WM_A},
                                    {750, WM_B}}},
                      // The original 54.925 ms tick: fires only at 0, 54, 109, 164, 219,
                      // ...; A, due on the tick at 549 behind B, follows it at once.
                      TimelineCase{55,
                                   1000,
                                   {{109, WM_A},
                                    {219, WM_A},
                                    {274, WM_B},
                                    {329, WM_A},
                                    {439, WM_A},
                                    {549, WM_B},
                                    {549, WM_A},
                                    {659, WM_A},
                                    {768, WM_A},
                                    {823, WM_B},
                                    {878, WM_A},
                                    {988, WM_A}}}),
    [](const ::testing::TestParamInfo<TimelineCase>& param) {
      return "R" + std::to_string(param.param.nResolution);
    });

// --- Insertion order -------------------------------------------------------------

TEST_F(KorvanTest, EqualDelaysAtOneTickKeepInsertionOrder) {
  Start(Resolution(0));
  HWND hwnd = Window();
  Schedule(hwnd, WM_A, 1, 0, 100, 0);
  Schedule(hwnd, WM_B, 2, 0, 100, 0);
  Schedule(hwnd, WM_C, 3, 0, 100, 0);
  RunUntil(100);
  static const Expected expected[] = {
      {100, 0, WM_A, 1, 0, SENT, TRUE},
      {100, 0, WM_B, 2, 0, SENT, TRUE},
      {100, 0, WM_C, 3, 0, SENT, TRUE},
  };
  CHECK_SEQUENCE(received, expected);
}

TEST_F(KorvanTest, NewEntryGoesBehindOneEquallyDue) {
  Start(Resolution(0));
  HWND hwnd = Window();
  Schedule(hwnd, WM_A, 0, 0, 100, SCHEDULE_POST);
  host::At(40, [&] { Schedule(hwnd, WM_B, 0, 0, 60, SCHEDULE_POST); });  // due at 100 too
  host::At(70, [&] { Schedule(hwnd, WM_C, 0, 0, 29, SCHEDULE_POST); });  // due at 99
  RunUntil(100);
  static const Expected expected[] = {
      {99, 0, WM_C, 0, 0, POSTED, FALSE},
      {100, 0, WM_A, 0, 0, POSTED, FALSE},
      {100, 0, WM_B, 0, 0, POSTED, FALSE},
  };
  CHECK_SEQUENCE(received, expected);
}

// A zero-delay entry made while two members are due goes behind both and in
// front of the member that is not yet due.
TEST_F(KorvanTest, ZeroDelayGoesBehindDueMembers) {
  Start(Resolution(10));
  HWND hwnd = Window();
  Schedule(hwnd, WM_A, 0, 0, 5, SCHEDULE_POST);   // fires at 10
  Schedule(hwnd, WM_B, 0, 0, 7, SCHEDULE_POST);   // due at 7 too
  Schedule(hwnd, WM_C, 0, 0, 12, SCHEDULE_POST);  // due at 12
  // At 10 the pending action runs before the timer: A and B are overdue.
  host::At(10, [&] { Schedule(hwnd, WM_C + 1, 0, 0, 0, SCHEDULE_POST); });
  // The action's re-arm of 0 is due at once: A, B and the new entry go out
  // back to back, and the new entry's second delivery in the burst spends
  // it. At 20 the new entry, re-queued at 10 ahead of C, comes first, then
  // goes behind the three due members.
  RunUntil(20);
  EXPECT_EQ(Deliveries(), (std::vector<std::pair<Millis, UINT>>{{10, WM_A},
                                                                {10, WM_B},
                                                                {10, WM_C + 1},
                                                                {10, WM_C + 1},
                                                                {20, WM_C + 1},
                                                                {20, WM_C},
                                                                {20, WM_A},
                                                                {20, WM_B},
                                                                {20, WM_C + 1}}));
}

// A member whose elapsed time no longer fits in 16 bits is overdue: taken
// modulo 65536 it would look 50 ms old and the new entry would pass it.
TEST_F(KorvanTest, ElapsedBeyondSixteenBitsIsOverdue) {
  host::Options options = Resolution(1);
  options.setTimerFailFrom = 100;  // the re-arm after A's first delivery fails
  options.setTimerFailUntil = 100 + 65'586;
  Start(options);
  HWND hwnd = Window();
  Schedule(hwnd, WM_A, 0, 0, 100, SCHEDULE_POST);
  host::At(100 + 65'586, [&] { Schedule(hwnd, WM_B, 0, 0, 10, SCHEDULE_POST); });
  RunUntil(65'700);
  static const Expected expected[] = {
      {100, 0, WM_A, 0, 0, POSTED, FALSE},
      {65'686, 0, WM_A, 0, 0, POSTED, FALSE},  // overdue: first, at once on the re-arm
      {65'696, 0, WM_B, 0, 0, POSTED, FALSE},
  };
  CHECK_SEQUENCE(received, expected);
}

// The tick counter wraps at 2^32 between A's start and B's insertion.
TEST_F(KorvanTest, TickWrapKeepsRemainingTime) {
  Start(Resolution(0, 0xFFFFFFF0u));
  HWND hwnd = Window();
  Schedule(hwnd, WM_A, 0, 0, 100, SCHEDULE_POST);
  host::At(50, [&] { Schedule(hwnd, WM_B, 0, 0, 40, SCHEDULE_POST); });
  RunUntil(100);
  static const Expected expected[] = {
      {90, 0, WM_B, 0, 0, POSTED, FALSE},
      {100, 0, WM_A, 0, 0, POSTED, FALSE},
  };
  CHECK_SEQUENCE(received, expected);
}

// --- Delivery ---------------------------------------------------------------------

// Only bit 0 of the flags chooses between posting and sending.
TEST_F(KorvanTest, FlagBitZeroAloneSelectsPostOrSend) {
  static const struct {
    WORD wFlags;
    Via via;
  } cases[] = {{0x0000, SENT}, {0x0001, POSTED}, {0x0100, SENT}, {0x0101, POSTED},
               {0x00FE, SENT}, {0x00FF, POSTED}, {0xFF00, SENT}, {0xFFFF, POSTED},
               {0x8000, SENT}, {0x8001, POSTED}};
  Start(Resolution(0));
  for (std::size_t i = 0; i < std::size(cases); i++) {
    HWND hwnd = Window();
    ASSERT_NE(Schedule(hwnd, WM_A, static_cast<WPARAM>(i), 0, 100, cases[i].wFlags), 0);
  }
  RunUntil(100);
  ASSERT_EQ(received.size(), std::size(cases));
  for (const Received& r : received) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << cases[r.wParam].wFlags);
    EXPECT_EQ(r.via, cases[r.wParam].via);
    // A sent delivery runs inside the callback; a posted one after it.
    EXPECT_EQ(r.bInScheduled, r.via == SENT ? TRUE : FALSE);
  }
}

TEST_F(KorvanTest, MessageAndParametersArriveAsScheduled) {
  Start(Resolution(0));
  HWND hwnd = Window();
  Schedule(hwnd, 0xC123, 0xFFFF, -1, 10, 0);
  Schedule(hwnd, 0x0000, 0x0000, INT32_MIN, 10, SCHEDULE_POST);
  RunUntil(10);
  static const Expected expected[] = {
      {10, 0, 0xC123, 0xFFFF, -1, SENT, TRUE},
      {10, 0, 0x0000, 0x0000, INT32_MIN, POSTED, FALSE},
  };
  CHECK_SEQUENCE(received, expected);
}

// With a zero delay the entry is delivered on every callback, and every
// callback re-arms with interval 0: twice a tick, since the second delivery
// of the same message spends the tick's burst.
TEST_F(KorvanTest, ZeroDelayDeliversOnEveryCallback) {
  Start(Resolution(1));
  HWND hwnd = Window();
  Schedule(hwnd, WM_A, 0, 0, 0, SCHEDULE_POST);
  RunUntil(5);
  ASSERT_EQ(received.size(), 12u);
  for (std::size_t i = 0; i < received.size(); i++) EXPECT_EQ(received[i].t, i / 2);
  EXPECT_EQ(CallsOf(Call::CALLBACK).size(), 12u);
  for (const Call& c : CallsOf(Call::SETTIMER)) EXPECT_EQ(c.wValue, 0) << "at " << c.t;
}

// The next period runs from the callback that delivered, so a late callback
// (here held up by a slow procedure) is not made up.
TEST_F(KorvanTest, LatenessIsNotMadeUp) {
  Start(Resolution(0));
  HWND hSlow = Window([&](const Received& r) {
    if (r.t == 70) host::Busy(50);
  });
  HWND hwnd = Window();
  Schedule(hSlow, WM_B, 0, 0, 70, 0);              // sent at 70, busy until 120
  Schedule(hwnd, WM_A, 0, 0, 100, SCHEDULE_POST);  // due at 100, comes at 120
  RunUntil(260);
  std::vector<Millis> times;
  for (const Received& r : received)
    if (r.message == WM_A) times.push_back(r.t);
  EXPECT_EQ(times, (std::vector<Millis>{120, 220}));
}

// The period is measured from the re-queue before the hand-over, so a slow
// procedure does not stretch its own period.
TEST_F(KorvanTest, SlowProcedureKeepsItsPeriod) {
  Start(Resolution(0));
  HWND hwnd = Window([&](const Received&) { host::Busy(30); });
  Schedule(hwnd, WM_A, 0, 0, 100, 0);
  RunUntil(300);
  std::vector<Millis> times;
  for (const Received& r : received) times.push_back(r.t);
  EXPECT_EQ(times, (std::vector<Millis>{100, 200, 300}));
}

// --- Deletion ------------------------------------------------------------------------

TEST_F(KorvanTest, DeleteTwiceGivesTrueThenFalse) {
  Start(Resolution(0));
  HWND hwnd = Window();
  HSCHEDULE h = Schedule(hwnd, WM_A, 0, 0, 100, SCHEDULE_POST);
  HSCHEDULE hOther = Schedule(hwnd, WM_B, 0, 0, 100, SCHEDULE_POST);
  EXPECT_EQ(Delete(h), TRUE);
  EXPECT_EQ(Delete(h), FALSE);
  RunUntil(200);
  for (const Received& r : received) EXPECT_EQ(r.message, WM_B);
  EXPECT_EQ(received.size(), 2u);
  EXPECT_EQ(Delete(hOther), TRUE);
}

// Deleting the only entry leaves the armed timer: it fires once, delivers
// nothing and leaves no timer armed.
TEST_F(KorvanTest, DeleteOnlyEntryLetsTimerRunDown) {
  Start(Resolution(0));
  HWND hwnd = Window();
  HSCHEDULE h = Schedule(hwnd, WM_A, 0, 0, 100, SCHEDULE_POST);
  host::At(40, [&] { EXPECT_EQ(Delete(h), TRUE); });
  RunUntil(1000);
  EXPECT_TRUE(received.empty());
  auto callbacks = CallsOf(Call::CALLBACK);
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].t, 100u);
  EXPECT_TRUE(host::Timers().empty());
}

// Deleting the head: the next callback re-arms for the new head, which is
// not due yet, and delivers it on time.
TEST_F(KorvanTest, DeleteHeadRearmsForNewHeadOnNextCallback) {
  Start(Resolution(0));
  HWND hwnd = Window();
  HSCHEDULE hA = Schedule(hwnd, WM_A, 0, 0, 100, SCHEDULE_POST);
  Schedule(hwnd, WM_B, 0, 0, 150, SCHEDULE_POST);
  host::At(50, [&] { Delete(hA); });
  RunUntil(150);
  static const Expected expected[] = {{150, 0, WM_B, 0, 0, POSTED, FALSE}};
  CHECK_SEQUENCE(received, expected);
  std::vector<Millis> callbackTimes;
  for (const Call& c : CallsOf(Call::CALLBACK)) callbackTimes.push_back(c.t);
  EXPECT_EQ(callbackTimes, (std::vector<Millis>{100, 150}));
}

TEST_F(KorvanTest, DeleteOwnEntryFromItsSentDelivery) {
  Start(Resolution(0));
  HSCHEDULE hA = 0;
  BOOL bDeleted = FALSE;
  HWND hwnd = Window([&](const Received& r) {
    if (r.message == WM_A) bDeleted = Delete(hA);
  });
  hA = Schedule(hwnd, WM_A, 0, 0, 100, 0);
  Schedule(hwnd, WM_B, 0, 0, 150, SCHEDULE_POST);
  RunUntil(400);
  EXPECT_EQ(bDeleted, TRUE);
  static const Expected expected[] = {
      {100, 0, WM_A, 0, 0, SENT, TRUE},
      {150, 0, WM_B, 0, 0, POSTED, FALSE},
      {300, 0, WM_B, 0, 0, POSTED, FALSE},
  };
  CHECK_SEQUENCE(received, expected);
  EXPECT_EQ(Delete(hA), FALSE);
  // The timer was re-armed for B after the delivery that deleted A.
  ASSERT_EQ(host::Timers().size(), 1u);
}

TEST_F(KorvanTest, DeleteRejectsHandlesNotInTheQueue) {
  Start(Resolution(0));
  HWND hwnd = Window();
  std::set<HSCHEDULE> issued;
  HSCHEDULE hStale = Schedule(hwnd, WM_A, 0, 0, 100, 0);
  issued.insert(hStale);
  ASSERT_EQ(Delete(hStale), TRUE);
  for (int i = 0; i < 3; i++) issued.insert(Schedule(hwnd, WM_B, 0, 0, 100, 0));
  HSCHEDULE hNever = 1;
  while (issued.count(hNever)) hNever++;

  EXPECT_EQ(Delete(0), FALSE);
  EXPECT_EQ(Delete(hStale), FALSE);
  EXPECT_EQ(Delete(hNever), FALSE);
  EXPECT_EQ(Delete(0xFFFF), FALSE);
  RunUntil(100);
  EXPECT_EQ(received.size(), 3u);  // the three live ones, untouched
}

TEST_F(KorvanTest, DeleteOnEmptyQueueIsFalse) {
  Start(Resolution(0));
  EXPECT_EQ(Delete(0), FALSE);
  EXPECT_EQ(Delete(1), FALSE);
  EXPECT_TRUE(calls.empty());
}

// --- Re-entry -------------------------------------------------------------------------

// A procedure that runs a nested loop inside its sent delivery: callbacks
// that arrive meanwhile deliver nothing but still re-arm the timer.
TEST_F(KorvanTest, NestedLoopInSentDeliveryDeliversNothing) {
  Start(Resolution(1));
  HWND hOther = Window();
  std::vector<BOOL> queries;
  std::size_t nCallbacksBefore = 0, nCallbacksAfter = 0;
  HWND hwnd = Window([&](const Received& r) {
    if (r.message != WM_A || r.t != 100) return;
    queries.push_back(InScheduled());
    Schedule(hOther, WM_C, 0, 0, 10, SCHEDULE_POST);  // arms a timer inside
    nCallbacksBefore = CallsOf(Call::CALLBACK).size();
    EXPECT_EQ(host::RunFor(100), host::RunStatus::Ok);
    nCallbacksAfter = CallsOf(Call::CALLBACK).size();
    queries.push_back(InScheduled());
  });
  Schedule(hwnd, WM_A, 0, 0, 100, 0);
  Schedule(hOther, WM_B, 0, 0, 120, SCHEDULE_POST);
  RunUntil(203);
  EXPECT_EQ(queries, (std::vector<BOOL>{TRUE, TRUE}));
  EXPECT_EQ(InScheduled(), FALSE);
  // The nested callbacks came (C and then B were due) and each re-armed.
  EXPECT_GT(nCallbacksAfter - nCallbacksBefore, 10u);
  std::size_t nSetTimerInside = 0;
  for (const Call& c : CallsOf(Call::SETTIMER))
    if (c.t > 100 && c.t <= 200) nSetTimerInside++;
  EXPECT_GE(nSetTimerInside, nCallbacksAfter - nCallbacksBefore);
  // Nothing was delivered during the nested loop, a callback at each tick;
  // afterwards the backlog drains at once, in the outer callback's burst.
  EXPECT_EQ(Deliveries(), (std::vector<std::pair<Millis, UINT>>{
                              {100, WM_A}, {200, WM_C}, {200, WM_B}, {200, WM_A}}));
}

TEST_F(KorvanTest, InScheduledMessageOnlyDuringSentDelivery) {
  Start(Resolution(0));
  EXPECT_EQ(InScheduled(), FALSE);
  HWND hwnd = Window();
  Schedule(hwnd, WM_A, 0, 0, 10, 0);
  Schedule(hwnd, WM_B, 0, 0, 10, SCHEDULE_POST);
  host::At(5, [&] { EXPECT_EQ(InScheduled(), FALSE); });
  RunUntil(10);
  static const Expected expected[] = {
      {10, 0, WM_A, 0, 0, SENT, TRUE},
      {10, 0, WM_B, 0, 0, POSTED, FALSE},
  };
  CHECK_SEQUENCE(received, expected);
  EXPECT_EQ(InScheduled(), FALSE);
}

// A procedure may schedule from inside its sent delivery; the new entry is
// queued like any other.
TEST_F(KorvanTest, ScheduleFromInsideSentDelivery) {
  Start(Resolution(0));
  HWND hTarget = Window();
  HSCHEDULE hNew = 0;
  HWND hSender = Window([&](const Received& r) {
    if (r.message == WM_A && hNew == 0) hNew = Schedule(hTarget, WM_C, 0, 0, 30, SCHEDULE_POST);
  });
  Schedule(hSender, WM_A, 0, 0, 100, 0);
  RunUntil(170);
  ASSERT_NE(hNew, 0);
  EXPECT_EQ(Deliveries(),
            (std::vector<std::pair<Millis, UINT>>{{100, WM_A}, {130, WM_C}, {160, WM_C}}));
}

// --- Failures ---------------------------------------------------------------------------

TEST_F(KorvanTest, FullHeapReturnsZeroAndTouchesNothing) {
  host::Options options = Resolution(0);
  options.failAllocAfter = 2;
  Start(options);
  HWND hwnd = Window();
  ASSERT_NE(Schedule(hwnd, WM_A, 0, 0, 100, SCHEDULE_POST), 0);
  ASSERT_NE(Schedule(hwnd, WM_B, 0, 0, 150, SCHEDULE_POST), 0);
  std::size_t nCalls = calls.size();
  auto timers = host::Timers();
  EXPECT_EQ(Schedule(hwnd, WM_C, 0, 0, 10, SCHEDULE_POST), 0);
  EXPECT_EQ(calls.size(), nCalls);  // the timer was not touched
  ASSERT_EQ(host::Timers().size(), 1u);
  EXPECT_EQ(host::Timers()[0].id, timers[0].id);
  RunUntil(200);
  EXPECT_EQ(Deliveries(),
            (std::vector<std::pair<Millis, UINT>>{{100, WM_A}, {150, WM_B}, {200, WM_A}}));
}

// The real heap runs out too: every record stays allocated, deleted ones
// included, so schedules fail once the heap is full whatever is active.
// (Moving every block on every call would make this quadratic for nothing.)
TEST_F(KorvanTest, HeapFillsWithDeletedRecords) {
  Start(Resolution(0), false);
  HWND hwnd = Window();
  std::size_t nMade = 0;
  for (;;) {
    HSCHEDULE h = Schedule(hwnd, WM_A, 0, 0, 100, 0);
    if (h == 0) break;
    ASSERT_EQ(Delete(h), TRUE);
    ASSERT_LT(++nMade, 100'000u) << "the heap never filled";
  }
  // 20-byte records, 32 bytes each with the block overhead, in a heap grown
  // to its 64 KiB data segment.
  EXPECT_EQ(nMade, 2048u);
  EXPECT_EQ(host::AuditHeap(wDataSeg).blocks, nMade);
}

// A failed SetTimer leaves no timer: deliveries stall until the next
// ScheduleMessage re-arms for the head.
TEST_F(KorvanTest, FailedSetTimerStallsUntilNextSchedule) {
  host::Options options = Resolution(0);
  options.setTimerFailFrom = 100;
  options.setTimerFailUntil = 101;
  Start(options);
  HWND hwnd = Window();
  Schedule(hwnd, WM_A, 0, 0, 100, SCHEDULE_POST);
  host::At(500, [&] { Schedule(hwnd, WM_B, 0, 0, 1000, SCHEDULE_POST); });
  RunUntil(650);
  // A was overdue at 500, so the re-arm fires at once.
  EXPECT_EQ(Deliveries(),
            (std::vector<std::pair<Millis, UINT>>{{100, WM_A}, {500, WM_A}, {600, WM_A}}));
  auto setTimers = CallsOf(Call::SETTIMER);
  ASSERT_GE(setTimers.size(), 2u);
  EXPECT_EQ(setTimers[1].t, 100u);
  EXPECT_EQ(setTimers[1].wResult, 0);
}

// Delivery to a destroyed window is ignored; the entry keeps its period and
// the other schedules are unaffected.
TEST_F(KorvanTest, DestroyedWindowKeepsItsSchedule) {
  Start(Resolution(0));
  HWND hGone = Window();
  HWND hwnd = Window();
  HSCHEDULE hGoneEntry = Schedule(hGone, WM_A, 0, 0, 100, 0);
  Schedule(hGone, WM_C, 0, 0, 100, SCHEDULE_POST);
  Schedule(hwnd, WM_B, 0, 0, 150, SCHEDULE_POST);
  host::At(150, [&] { host::DestroyWindow(hGone); });
  RunUntil(450);
  EXPECT_EQ(Deliveries(), (std::vector<std::pair<Millis, UINT>>{
                              {100, WM_A}, {100, WM_C}, {150, WM_B}, {300, WM_B}, {450, WM_B}}));
  std::vector<Millis> callbackTimes;
  for (const Call& c : CallsOf(Call::CALLBACK)) callbackTimes.push_back(c.t);
  EXPECT_EQ(callbackTimes,
            (std::vector<Millis>{100, 100, 150, 200, 200, 300, 300, 300, 400, 400, 450}));
  EXPECT_EQ(Delete(hGoneEntry), TRUE);
}

}  // namespace
// TimerFunc takes its own clock readings and returns 1: with callbacks that
// get a stale dwTime and must return 1, every delivery is the same.
TEST_F(KorvanTest, TimerFuncIgnoresItsTimeArgumentAndReturnsOne) {
  std::vector<Received> plain;
  for (bool bStrict : {false, true}) {
    host::Options options = Resolution(1);
    options.strictTimerCallbacks = bStrict;
    options.startTick = 0xFFFFFF00u;  // across the wrap as well
    Start(options);
    HWND hwnd = Window();
    Schedule(hwnd, WM_A, 1, 0, 70, SCHEDULE_POST);
    Schedule(hwnd, WM_B, 2, 0, 45, 0);
    host::At(200, [&] { Schedule(hwnd, WM_C, 3, 0, 10, SCHEDULE_POST); });
    ASSERT_EQ(host::RunUntil(600), host::RunStatus::Ok) << host::LastError();
    ASSERT_FALSE(received.empty());
    if (!bStrict) {
      plain = received;
    } else {
      ASSERT_EQ(received.size(), plain.size());
      for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(received[i].t, plain[i].t) << i;
        EXPECT_EQ(received[i].message, plain[i].message) << i;
      }
    }
    host::FreeModule(hModule);
    hModule = 0;
    received.clear();
    windows.clear();
  }
}

}  // namespace korvan::test
