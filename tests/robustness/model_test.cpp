// The model on its own against the worked examples of the library's
// behaviour, then the library against the model on the same scripts.
#include "tests/robustness/model.h"

#include <gtest/gtest.h>

#include "tests/robustness/gen.h"
#include "tests/robustness/session.h"

namespace korvan::robust {
namespace {

struct Seen {
  std::uint64_t t;
  std::uint32_t serial;
  bool sent;
};

std::vector<Seen> Deliveries(const Log& log) {
  std::vector<Seen> out;
  for (const Event& e : log)
    if (e.kind == EvKind::Deliver) out.push_back({e.t, SerialOf(e.lParam), e.sent});
  return out;
}

Op Sched(std::uint16_t delay, std::uint16_t flags = 0, std::uint8_t window = 0) {
  Op op;
  op.kind = OpKind::Schedule;
  op.sched.window = window;
  op.sched.delay = delay;
  op.sched.flags = flags;
  return op;
}

Op Advance(std::uint32_t ms) {
  Op op;
  op.kind = OpKind::Advance;
  op.ms = ms;
  return op;
}

Op Delete(TargetKind k, std::uint16_t v = 0) {
  Op op;
  op.kind = OpKind::Delete;
  op.target = {k, v};
  return op;
}

// A at 100 and B at 250 from tick 0, every callback on time: B is put back
// at 250, before A at 400, so at 500 B goes first and A on the next callback.
TEST(Model, TwoPeriodsWithATieAtFiveHundred) {
  Log log;
  Model m;
  m.Start(Config{0, 0, 1}, 0, &log);
  m.Apply(Sched(100));
  m.Apply(Sched(250));
  m.Apply(Advance(500));
  const std::vector<Seen> d = Deliveries(log);
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> want = {
      {100, 0}, {200, 0}, {250, 1}, {300, 0}, {400, 0}, {500, 1}, {500, 0}};
  ASSERT_EQ(d.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d[i].t, want[i].first) << i;
    EXPECT_EQ(d[i].serial, want[i].second) << i;
  }
  // The second delivery at 500 comes from a timer armed with interval 0.
  bool zero = false;
  for (const Event& e : log) zero |= e.kind == EvKind::SetTimer && e.t == 500 && e.value == 0;
  EXPECT_TRUE(zero);
}

TEST(Model, InsertionRuleWithRemainingTimeTiesAndOverdue) {
  Log log;
  Model m;
  m.Start(Config{0xFFFFFFF0u, 0, 1}, 0, &log);
  m.Apply(Sched(10));  // 0: due at 10
  m.Apply(Sched(30));  // 1: due at 30
  m.Busy(20);          // across the wrap; 0 is overdue, 1 has 10 left
  m.Apply(Sched(10));  // 2: remaining of 1 equals 10 -> behind it
  m.Apply(Sched(0));   // 3: behind the overdue 0, in front of 1
  m.Apply(Sched(9));   // 4: in front of 1 (remaining 10 > 9)
  const std::vector<std::uint16_t> want = {0, 3, 4, 1, 2};
  ASSERT_EQ(m.queueLen, 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(m.queue[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)]) << i;
}

TEST(Model, TimerIntervalIsClampedToTheHeadsRemainingTime) {
  Log log;
  Model m;
  m.Start(Config{0, 1, 1}, 0, &log);
  m.Apply(Sched(100));
  EXPECT_EQ(m.timerInterval, 100);
  EXPECT_EQ(m.timerNext, 100u);
  m.Busy(70000);  // elapsed no longer fits in 16 bits: counts as due
  m.Apply(Sched(5000));
  EXPECT_EQ(m.timerInterval, 0);
  EXPECT_EQ(m.timerNext, 70000u);  // interval 0 from a client call: due at once
}

TEST(Model, TimerRuleOnTheOriginalTick) {
  Model m;
  m.Start(Config{0, 55, 1}, 0, nullptr);
  EXPECT_EQ(m.FireTime(0, 0), 54u);
  EXPECT_EQ(m.FireTime(0, 55), 109u);
  EXPECT_EQ(m.FireTime(54, 0), 109u);
  EXPECT_EQ(m.FireTime(10, 100), 164u);
  m.Start(Config{0, 10, 1}, 0, nullptr);
  EXPECT_EQ(m.FireTime(20, 0), 30u);
  EXPECT_EQ(m.FireTime(21, 9), 30u);
}

// The same scripts on the library, compared event by event.
TEST(ModelAgainstLibrary, WorkedExamples) {
  Session s;
  const std::vector<Sequence> scripts = {
      {Config{0, 0, 1}, {Sched(100), Sched(250), Advance(500)}},
      {Config{0xFFFFFFF0u, 1, 2},
       {Sched(10), Sched(30, 1, 1), Advance(3), Sched(10), Sched(0, 0x0101), Sched(9, 0x00FE),
        Advance(40), Delete(TargetKind::Oldest), Delete(TargetKind::Oldest), Advance(100)}},
      {Config{0, 55, 1}, {Sched(0), Advance(200), Delete(TargetKind::Newest), Advance(200)}},
  };
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    std::string r = CheckSequence(s, scripts[i], i);
    EXPECT_EQ(r, "") << r;
  }
}

}  // namespace
}  // namespace korvan::robust
