// Bad input, exhaustively where that is cheap; every script also runs
// against the model.
#include <gtest/gtest.h>

#include <map>

#include "tests/robustness/gen.h"

namespace korvan::robust {
namespace {

Op Sched(std::uint8_t window, std::uint16_t delay, std::uint16_t flags, std::uint16_t salt = 0) {
  Op op;
  op.kind = OpKind::Schedule;
  op.sched = {window, delay, flags, salt};
  return op;
}

Op Advance(std::uint32_t ms) {
  Op op;
  op.kind = OpKind::Advance;
  op.ms = ms;
  return op;
}

Op DeleteSerial(std::uint32_t serial) {
  Op op;
  op.kind = OpKind::Delete;
  op.target = {TargetKind::Serial, static_cast<std::uint16_t>(serial)};
  return op;
}

#define STEP(s, op)                      \
  do {                                   \
    const std::string r_ = (s).Step(op); \
    ASSERT_EQ(r_, "") << Describe(op);   \
  } while (0)

// Every value that is not a queued handle gives FALSE and changes nothing:
// the heap, the timer and, afterwards, every delivery are as the model says.
void DeleteEveryNonMember(Session& s) {
  const host::HeapAudit before = host::AuditHeap(s.DataSegment());
  const std::vector<host::TimerInfo> timersBefore = host::Timers();
  unsigned wrong = 0;
  for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
    const auto h = static_cast<HSCHEDULE>(v);
    if (h != 0 && s.Issued(h)) continue;
    if (s.del(h) != FALSE && ++wrong < 5)
      ADD_FAILURE() << "DeleteScheduledMessage(" << v << ") is TRUE";
  }
  EXPECT_EQ(wrong, 0u);
  const host::HeapAudit after = host::AuditHeap(s.DataSegment());
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytesUsed, before.bytesUsed);
  EXPECT_EQ(after.lockedBlocks, 0u);
  const std::vector<host::TimerInfo> timersAfter = host::Timers();
  ASSERT_EQ(timersAfter.size(), timersBefore.size());
  for (std::size_t i = 0; i < timersAfter.size(); ++i) {
    EXPECT_EQ(timersAfter[i].interval, timersBefore[i].interval);
    EXPECT_EQ(timersAfter[i].nextFire, timersBefore[i].nextFire);
  }
  EXPECT_EQ(s.CheckInvariants(), "");
}

TEST(BadInput, DeleteOfEverySixteenBitValueOnAnEmptyQueue) {
  Session s;
  ASSERT_TRUE(s.Begin(Config{0xFFFFFF00u, 1, 1})) << s.Error();
  DeleteEveryNonMember(s);
  // The library still works.
  STEP(s, Sched(0, 10, 0));
  STEP(s, Advance(25));
  STEP(s, DeleteSerial(0));
}

#ifndef KORVAN_ROBUST_SCALE
#define KORVAN_ROBUST_SCALE 1
#endif

// Full: until the heap can hold no more records. Every delete walks the
// whole queue, so the sanitized build, several times slower, stops at 128.
TEST(BadInput, DeleteOfEverySixteenBitValueOnAFullQueue) {
  constexpr bool kToTheBrim = KORVAN_ROBUST_SCALE == 1;
  Session s;
  ASSERT_TRUE(s.Begin(Config{0xFFFF0000u, 1, 2})) << s.Error();
  s.auditEachStep = false;  // once the queue is full, below
  // Delays spread over the whole range, post and send.
  std::uint32_t n = 0;
  for (;; ++n) {
    if (!kToTheBrim && n == 128) break;
    const auto delay = static_cast<std::uint16_t>(500 + (n * 7919u) % 65000u);
    STEP(s, Sched(static_cast<std::uint8_t>(n % 2), delay, static_cast<std::uint16_t>(n % 3 == 0),
                  static_cast<std::uint16_t>(n)));
    if (s.LastRealLog().back().value == 0) break;
  }
  ASSERT_GT(n, 100u);
  if (kToTheBrim) {
    ASSERT_TRUE(s.HeapFull());
  }
  ASSERT_EQ(s.CheckInvariants(), "");
  s.auditEachStep = true;
  DeleteEveryNonMember(s);
  // Every schedule is still queued in its place: a little over two of the
  // longest periods of deliveries agree with the model, then each member
  // deletes once.
  for (int i = 0; i < 14; ++i) STEP(s, Advance(10000));
  for (std::uint32_t i = 0; i < n; ++i) {
    STEP(s, DeleteSerial(i));
    ASSERT_EQ(s.LastRealLog().back().value, TRUE) << i;
  }
}

// Only bit 0 selects posting; bits 1 to 7 are kept and change nothing, bits
// 8 to 15 are dropped. Every value, in batches on a fresh library.
TEST(BadInput, EverySixteenBitFlagValue) {
  constexpr std::uint32_t kBatch = 128;
  Session s;
  s.auditEachStep = false;  // once per batch, below
  for (std::uint32_t base = 0; base <= 0xFFFF; base += kBatch) {
    ASSERT_TRUE(s.Begin(Config{0xFFFFFFF0u, 0, 1})) << s.Error();
    for (std::uint32_t f = base; f < base + kBatch; ++f)
      STEP(s, Sched(0, static_cast<std::uint16_t>(1 + f % 5), static_cast<std::uint16_t>(f)));
    STEP(s, Advance(12));
    ASSERT_EQ(s.CheckInvariants(), "");
    std::map<std::uint32_t, std::pair<int, int>> kinds;  // serial -> (sent, posted)
    for (const Event& e : s.LastRealLog())
      if (e.kind == EvKind::Deliver)
        (e.sent ? kinds[SerialOf(e.lParam)].first : kinds[SerialOf(e.lParam)].second)++;
    ASSERT_EQ(kinds.size(), kBatch);
    for (const auto& [serial, k] : kinds) {
      const std::uint32_t f = base + serial;
      if (f & 1)
        EXPECT_TRUE(k.first == 0 && k.second >= 2) << "flags " << f;
      else
        EXPECT_TRUE(k.second == 0 && k.first >= 2) << "flags " << f;
    }
  }
}

std::vector<std::uint64_t> DeliveryTimes(const Log& log) {
  std::vector<std::uint64_t> t;
  for (const Event& e : log)
    if (e.kind == EvKind::Deliver) t.push_back(e.t);
  return t;
}

TEST(BadInput, DelayZeroAndTheLongestDelay) {
  Session s;
  // Delay 0 at resolution 1: two deliveries on every millisecond tick, the
  // second of which spends the tick's burst.
  ASSERT_TRUE(s.Begin(Config{0xFFFFFE00u, 1, 1})) << s.Error();
  STEP(s, Sched(0, 0, 0));
  STEP(s, Advance(1000));
  std::vector<std::uint64_t> t = DeliveryTimes(s.LastRealLog());
  ASSERT_EQ(t.size(), 2002u);
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i], i / 2);

  // 65535 at resolution 0: exactly every 65535 ms, across the wrap.
  ASSERT_TRUE(s.Begin(Config{0xFFFF0000u, 0, 1})) << s.Error();
  STEP(s, Sched(0, 65535, 1));
  STEP(s, Advance(3 * 65535 + 10));
  t = DeliveryTimes(s.LastRealLog());
  EXPECT_EQ(t, (std::vector<std::uint64_t>{65535, 131070, 196605}));

  // 65535 on the original 54.925 ms tick: late to the next tick each time,
  // and the next period counts from that late delivery.
  ASSERT_TRUE(s.Begin(Config{0xFFFF0000u, 55, 1})) << s.Error();
  STEP(s, Sched(0, 65535, 0));
  STEP(s, Advance(2 * 65535 + 200));
  t = DeliveryTimes(s.LastRealLog());
  EXPECT_EQ(t, (std::vector<std::uint64_t>{65580, 131160}));  // ticks 1194 and 2388
}

// Handles that never were windows: the library accepts them, nothing is
// delivered, the schedules stay queued and the others are unaffected.
TEST(BadInput, WindowsThatNeverExisted) {
  Session s;
  ASSERT_TRUE(s.Begin(Config{0xFFFFF000u, 1, 1})) << s.Error();
  STEP(s, Sched(1, 5, 0));             // hwnd 0, send
  STEP(s, Sched(1, 7, 1));             // hwnd 0, post
  STEP(s, Sched(kNeverWindow, 3, 0));  // a handle no window ever had
  STEP(s, Sched(kNeverWindow, 4, 0x00FF));
  STEP(s, Sched(0, 10, 0));
  STEP(s, Advance(10000));
  for (const Event& e : s.LastRealLog())
    if (e.kind == EvKind::Deliver) {
      EXPECT_EQ(SerialOf(e.lParam), 4u);
    }
  for (std::uint32_t i = 0; i < 5; ++i) {
    STEP(s, DeleteSerial(i));
    EXPECT_EQ(s.LastRealLog().back().value, TRUE);
  }
  // The largest handle value, outside the script.
  const HSCHEDULE raw = s.schedule(0xFFFF, 0x0400, 1, 2, 9, 0);
  ASSERT_NE(raw, 0);
  ASSERT_EQ(host::RunFor(1000), host::RunStatus::Ok);
  EXPECT_FALSE(host::IsWindow(0xFFFF));
  EXPECT_EQ(s.del(raw), TRUE);
  EXPECT_EQ(s.del(raw), FALSE);
}

// A hundred schedules for 50 days across the wrap of the tick counter. Each
// period is measured from the re-queue at its delivery, so a delivery that
// comes late (on the 1 ms tick, behind others due at the same time) delays
// the ones after it: the count lies between T/(d + 100) and T/d + 1. The
// exact counts and times are those of the model.
// The sanitized build, several times slower, runs 5 days across the wrap.
TEST(BadInput, FiftyDaysAcrossTheWrapWithAHundredSchedules) {
  constexpr std::uint64_t kDay = 24ull * 3600 * 1000;
  constexpr std::uint64_t kSpan = (KORVAN_ROBUST_SCALE > 1 ? 5 : 50) * kDay;
  Session s;
  ASSERT_TRUE(s.Begin(Config{static_cast<std::uint32_t>(0x100000000ull - kSpan / 2), 1, 1}))
      << s.Error();
  Rng rng(50);
  std::vector<std::uint16_t> delay;
  for (int i = 0; i < 100; ++i) {
    const auto d = static_cast<std::uint16_t>(i < 3 ? 65535u - static_cast<unsigned>(i)
                                                    : 20000u + rng.Below(45536));
    delay.push_back(d);
    STEP(s, Sched(0, d, 1, static_cast<std::uint16_t>(i)));
  }
  std::vector<std::uint64_t> count(100, 0);
  const std::uint64_t hour = 3600 * 1000;
  for (std::uint64_t t = 0; t < kSpan; t += hour) {
    STEP(s, Advance(static_cast<std::uint32_t>(hour)));
    for (const Event& e : s.LastRealLog())
      if (e.kind == EvKind::Deliver) ++count[SerialOf(e.lParam)];
  }
  for (int i = 0; i < 100; ++i) {
    const auto d = delay[static_cast<std::size_t>(i)];
    EXPECT_LE(count[static_cast<std::size_t>(i)], kSpan / d + 1) << i;
    EXPECT_GE(count[static_cast<std::size_t>(i)], kSpan / (d + 100u)) << i;
  }
  for (std::uint32_t i = 0; i < 100; ++i) {
    STEP(s, DeleteSerial(i));
    EXPECT_EQ(s.LastRealLog().back().value, TRUE);
  }
}

}  // namespace
}  // namespace korvan::robust
