// The burst rule (platform/burst.h) on its own: each case is a burst's
// callbacks, what each hands over and whether one runs nested inside it, and
// where the re-arm of 0 at each callback's end is due; and a client's 0 after
// them. Then the tracker both hosts keep it in: its transitions (a callback's
// begin and end, nested or not, and what is noted in which place) as rows of
// one table, and the due time of an arm. Built on Linux and, for the Windows
// host, under Wine.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "platform/burst.h"

namespace {

using namespace korvan;

// A list with room for gCapacity deliveries, so that a full record shows.
constexpr std::size_t kRoom = 2048;
std::size_t gCapacity = kRoom;
struct TestList {
  std::vector<BurstDelivery> items;
  std::size_t capacity = gCapacity;
  const BurstDelivery* begin() const { return items.data(); }
  const BurstDelivery* end() const { return items.data() + items.size(); }
  void clear() { items.clear(); }
  void release() { items = {}; }
  bool push_back(const BurstDelivery& d) {
    if (items.size() == capacity) return false;
    items.push_back(d);
    return true;
  }
};

struct Callback {
  std::vector<BurstDelivery> delivers;
  bool nestedSilent = false;  // a callback of the burst inside it delivers nothing
};

struct Case {
  const char* name;
  std::vector<Callback> callbacks;
  std::vector<BurstDue> dues;  // of the re-arm of 0 at each callback's end
  std::size_t capacity = 0;    // room in the record beyond the crowd; 0 for plenty
};

HWND Window(int n) {
#if defined(_WIN32)
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x10000 + n));
#else
  return static_cast<HWND>(0x100 + n);
#endif
}

BurstDelivery Post(UINT message, LPARAM lParam = 0, int window = 1) {
  return {Window(window), message, 0, lParam, false};
}
BurstDelivery Send(UINT message, LPARAM lParam = 0, int window = 1) {
  return {Window(window), message, 0, lParam, true};
}

constexpr BurstDue kGoesOn = BurstDue::InBurst;
constexpr BurstDue kWaits = BurstDue::AfterTick;

const Case kCases[] = {
    {"distinct deliveries go on",
     {{{Post(1)}}, {{Post(2)}}, {{Post(3)}}},
     {kGoesOn, kGoesOn, kGoesOn}},
    {"lParam tells deliveries apart",
     {{{Post(7, 1)}}, {{Post(7, 2)}}, {{Post(7, 3)}}},
     {kGoesOn, kGoesOn, kGoesOn}},
    {"posted and sent are not the same delivery",
     {{{Post(7)}}, {{Send(7)}}, {{Post(8)}}},
     {kGoesOn, kGoesOn, kGoesOn}},
    {"the window tells deliveries apart",
     {{{Post(7, 0, 1)}}, {{Post(7, 0, 2)}}},
     {kGoesOn, kGoesOn}},
    {"a repeat spends the burst",
     {{{Post(1)}}, {{Post(2)}}, {{Post(1)}}},
     {kGoesOn, kGoesOn, kWaits}},
    {"a spent burst stays spent",
     {{{Post(1)}}, {{Post(1)}}, {{Post(9)}}},
     {kGoesOn, kWaits, kWaits}},
    {"nothing delivered spends the burst", {{{}}, {{Post(1)}}}, {kWaits, kWaits}},
    {"a silent nested callback spends the outer's burst",
     {{{Post(1)}, true}, {{Post(2)}}},
     {kWaits, kWaits}},
    {"a full record waits a tick",
     {{{Post(1)}}, {{Post(2)}}, {{Post(3)}}},
     {kGoesOn, kGoesOn, kWaits},
     2},
};

std::string Name(BurstDue due) {
  switch (due) {
    case BurstDue::Interval:
      return "interval";
    case BurstDue::InBurst:
      return "goes on";
    case BurstDue::AfterTick:
      return "waits";
  }
  return "?";
}

std::string Listing(const std::vector<BurstDue>& dues) {
  std::ostringstream out;
  for (BurstDue due : dues) out << ' ' << Name(due);
  return out.str();
}

// A burst that begins at kStartMs on a grid of 10 ms: its tick is kTickMs.
constexpr std::uint64_t kStartMs = 100;
constexpr std::uint64_t kTickMs = 110;

// One callback of the burst; returns where its re-arm of 0 is due.
BurstDue RunCallback(BurstRecord<TestList>& burst, const Callback& cb) {
  for (const BurstDelivery& d : cb.delivers) burst.Note(d);
  if (cb.nestedSilent) burst.CallbackEnded(false);
  const BurstDue due = burst.DueOfArm(0, true, !cb.delivers.empty(), kStartMs);
  burst.CallbackEnded(!cb.delivers.empty());
  return due;
}

// Each case plain, and crowded: after a thousand other deliveries of the
// burst, so that every delivery is compared with the record, not told new by
// its hash alone.
TEST(BurstRule, EachCallbackReArmsAsTheRuleSays) {
  for (const Case& c : kCases) {
    for (const std::size_t crowd : {std::size_t{0}, std::size_t{1000}}) {
      gCapacity = c.capacity != 0 ? c.capacity + crowd : kRoom;
      BurstRecord<TestList> burst;
      burst.Begin(kTickMs);
      for (std::size_t i = 0; i < crowd; ++i) burst.Note(Post(static_cast<UINT>(0x8000 + i), 0, 9));
      std::vector<BurstDue> got;
      for (const Callback& cb : c.callbacks) got.push_back(RunCallback(burst, cb));
      EXPECT_EQ(got, c.dues) << c.name << (crowd != 0 ? " (crowded)" : "") << ": got"
                             << Listing(got) << ", want" << Listing(c.dues);
    }
  }
  gCapacity = kRoom;
}

TEST(BurstRule, ASpentBurstsReArmStartsABurstOfItsOwn) {
  // The host begins a new burst when a timer that does not go on fires
  // (however late the tick after the spent one's start has come): its
  // record is fresh, so what the spent burst delivered goes on again.
  BurstRecord<TestList> burst;
  burst.Begin(20);
  burst.Note(Post(1));
  burst.Note(Post(1));
  ASSERT_EQ(burst.DueOfArm(0, true, true, 10), kWaits);
  EXPECT_EQ(burst.TickMs(), 20u);
  burst.Begin(32);
  burst.Note(Post(1));
  EXPECT_EQ(burst.DueOfArm(0, true, true, 22), kGoesOn);
  EXPECT_EQ(burst.TickMs(), 32u);
}

// A timer armed as the burst's next callback, by when it fires: a procedure
// busy past the tick makes it late, and a late one starts a burst of its own
// (it would otherwise find the burst spent, its tick passed, and let the next
// start at once: three deliveries at one instant).
TEST(BurstRule, ATimerArmedInTheBurstGoesOnUntilItsTick) {
  const struct {
    bool armedInBurst;
    std::uint64_t firesAtMs;
    bool goesOn;
  } rows[] = {
      {true, kStartMs, true},      {true, kTickMs - 1, true}, {true, kTickMs, false},
      {true, kTickMs + 44, false}, {false, kStartMs, false},
  };
  for (const auto& row : rows) {
    BurstRecord<TestList> burst;
    burst.Begin(kTickMs);
    EXPECT_EQ(burst.GoesOn(row.armedInBurst, row.firesAtMs), row.goesOn)
        << "armed in the burst " << row.armedInBurst << ", fires at " << row.firesAtMs;
  }
}

// A client's interval 0 (armed outside any callback), after the burst's
// callbacks, that the host would fire at once at `soonestMs`. Before the
// burst's tick it is held as a callback's re-arm is, or each such call would
// give a schedule of period 0 two deliveries more on that tick; from the
// tick on it starts a burst of its own. No callbacks: before any burst.
struct ClientCase {
  const char* name;
  std::vector<Callback> callbacks;
  std::uint64_t soonestMs;
  BurstDue due;
};

const ClientCase kClientCases[] = {
    {"before any burst", {}, 0, BurstDue::Interval},
    {"in the burst's tick, while it goes on", {{{Post(1)}}, {{Post(2)}}}, kStartMs, kGoesOn},
    {"late in the burst's tick", {{{Post(1)}}}, kTickMs - 1, kGoesOn},
    {"on the burst's tick", {{{Post(1)}}}, kTickMs, BurstDue::Interval},
    {"after a repeat", {{{Post(1)}}, {{Post(1)}}}, kStartMs, kWaits},
    {"after a callback that delivered nothing", {{{}}}, kStartMs + 5, kWaits},
    {"after a silent nested callback", {{{Post(1)}, true}}, kStartMs, kWaits},
    // The host takes the later of the tick and soonestMs: at once.
    {"a spent burst past its tick", {{{Post(1)}}, {{Post(1)}}}, kTickMs + 10, kWaits},
};

TEST(BurstRule, AClientsZeroIsHeldToTheBurstsTick) {
  for (const ClientCase& c : kClientCases) {
    BurstRecord<TestList> burst;
    if (!c.callbacks.empty()) burst.Begin(kTickMs);
    for (const Callback& cb : c.callbacks) RunCallback(burst, cb);
    const BurstDue got = burst.DueOfArm(0, false, false, c.soonestMs);
    EXPECT_EQ(got, c.due) << c.name << ": got " << Name(got) << ", want " << Name(c.due);
  }
}

// An interval other than 0 has no minimum: from a callback or a client,
// before the tick or after, spent or not.
TEST(BurstRule, OtherIntervalsHaveNoMinimum) {
  BurstRecord<TestList> burst;
  burst.Begin(kTickMs);
  for (const bool spent : {false, true}) {
    if (spent) burst.CallbackEnded(false);
    ASSERT_EQ(burst.Spent(), spent);
    for (const bool inCallback : {false, true})
      for (const std::uint64_t soonest : {kStartMs, kTickMs})
        EXPECT_EQ(burst.DueOfArm(1, inCallback, true, soonest), BurstDue::Interval)
            << "spent " << spent << ", in a callback " << inCallback << ", at " << soonest;
  }
}

// --- The tracker ----------------------------------------------------------------

// One step of a row: a callback begins (its timer armed in the burst, or
// not), a delivery is made in the innermost callback's own place or deeper
// (by a procedure it called), the innermost callback arms 0 and where that
// is due, or it ends.
struct Step {
  enum Kind { Begin, BeginArmed, Deliver, DeliverDeeper, ArmZero, End } kind;
  BurstDelivery delivery{};
  BurstDue due{};
};
Step Begins() { return {Step::Begin}; }
Step BeginsArmed() { return {Step::BeginArmed}; }
Step Delivers(const BurstDelivery& d) { return {Step::Deliver, d}; }
Step DeliversDeeper(const BurstDelivery& d) { return {Step::DeliverDeeper, d}; }
Step Arms(BurstDue due) { return {Step::ArmZero, {}, due}; }
Step Ends() { return {Step::End}; }

struct TrackerRow {
  const char* name;
  std::vector<Step> steps;
};

const TrackerRow kTrackerRows[] = {
    {"a callback's own delivery goes on", {Begins(), Delivers(Post(1)), Arms(kGoesOn), Ends()}},
    {"what a procedure it called sends on is not its own",
     {Begins(), DeliversDeeper(Send(1)), Arms(kWaits), Ends()}},
    {"the next callback armed in the burst goes on with it",
     {Begins(), Delivers(Post(1)), Ends(), BeginsArmed(), Delivers(Post(2)), Arms(kGoesOn), Ends(),
      BeginsArmed(), Delivers(Post(1)), Arms(kWaits), Ends()}},
    {"a callback not armed in the burst starts one of its own",
     {Begins(), Delivers(Post(1)), Ends(), Begins(), Delivers(Post(1)), Arms(kGoesOn), Ends()}},
    // A nested callback interrupts the outer one's delivery; what the outer
    // one had delivered is its own again when the nested one ends.
    {"the outer callback has delivered again after a silent nested one",
     {Begins(), Delivers(Post(1)), Begins(), Arms(kWaits), Ends(), Arms(kGoesOn), Ends()}},
    {"nor does the outer callback take a nested one's delivery as its own",
     {Begins(), Begins(), Delivers(Post(2)), Arms(kGoesOn), Ends(), Arms(kWaits), Ends()}},
    // A nested callback that starts a burst of its own keeps the outer one's
    // aside: its deliveries are new to it, and the outer burst, back, holds
    // what it held.
    {"a nested burst of its own is fresh",
     {Begins(), Delivers(Post(1)), Begins(), Delivers(Post(1)), Arms(kGoesOn), Ends(),
      Arms(kGoesOn), Ends()}},
    {"the outer burst is back as it was after a nested burst",
     {Begins(), Delivers(Post(1)), Begins(), Delivers(Post(2)), Ends(), Ends(), BeginsArmed(),
      Delivers(Post(2)), Arms(kGoesOn), Ends(), BeginsArmed(), Delivers(Post(1)), Arms(kWaits),
      Ends()}},
    // A nested callback armed in the burst is one of its callbacks.
    {"a silent nested callback of the burst spends it",
     {Begins(), Delivers(Post(1)), BeginsArmed(), Ends(), Arms(kWaits), Ends()}},
};

std::string Listing(const TrackerRow& row, std::size_t upTo) {
  static const char* const kNames[] = {"begin",          "begin-armed", "deliver",
                                       "deliver-deeper", "arm",         "end"};
  std::ostringstream out;
  for (std::size_t i = 0; i <= upTo && i < row.steps.size(); ++i)
    out << ' ' << kNames[row.steps[i].kind];
  return out.str();
}

TEST(BurstTracker, EachTransitionAsTheRuleSays) {
  for (const TrackerRow& row : kTrackerRows) {
    BurstTracker<TestList> tracker;
    std::vector<BurstTracker<TestList>::Interrupted> begun;
    // A callback's place: two apart for each nesting, so that one deeper is
    // a procedure it called.
    auto place = [&begun] { return BurstContext{2 * begun.size()}; };
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& step = row.steps[i];
      switch (step.kind) {
        case Step::Begin:
        case Step::BeginArmed: {
          bool armed = step.kind == Step::BeginArmed;
          const BurstContext at = place() + 2;
          begun.push_back(
              tracker.BeginCallback(armed, kStartMs, at, [](std::uint64_t) { return kTickMs; }));
          EXPECT_FALSE(armed) << row.name << ": the firing spends its timer's mark";
          break;
        }
        case Step::Deliver:
          tracker.Note(step.delivery, place());
          break;
        case Step::DeliverDeeper:
          tracker.Note(step.delivery, place() + 1);
          break;
        case Step::ArmZero: {
          const BurstArm arm = tracker.Arm(0, kStartMs, true, [](std::uint64_t t) { return t; });
          EXPECT_EQ(Name(arm.due), Name(step.due)) << row.name << ", at:" << Listing(row, i);
          EXPECT_EQ(arm.dueMs, arm.due == kWaits ? kTickMs : kStartMs) << row.name;
          break;
        }
        case Step::End:
          ASSERT_FALSE(begun.empty()) << row.name;
          tracker.EndCallback(begun.back());
          begun.pop_back();
          break;
      }
    }
    EXPECT_TRUE(begun.empty()) << row.name << ": every callback ends";
    EXPECT_FALSE(tracker.InCallback()) << row.name;
  }
}

// The due time of an arm on a host's grid (here 10 ms): an interval on, on
// the grid; a client's 0 on the grid at once, held to the burst's tick when
// the burst is spent; a callback's 0 at once, or on the tick.
TEST(BurstTracker, AnArmIsDueOnTheHostsGrid) {
  const auto grid = [](std::uint64_t t) { return (t + 9) / 10 * 10; };
  BurstTracker<TestList> tracker;
  EXPECT_EQ(tracker.Arm(25, 103, false, grid).dueMs, 130u);
  EXPECT_EQ(tracker.Arm(0, 103, false, grid).dueMs, 110u) << "before any burst";
  bool armed = false;
  auto outer = tracker.BeginCallback(armed, 100, 1, [](std::uint64_t) { return kTickMs; });
  EXPECT_TRUE(tracker.InCallback());
  EXPECT_EQ(tracker.Arm(25, 103, true, grid).dueMs, 130u);
  EXPECT_EQ(tracker.Arm(0, 103, true, grid).dueMs, kTickMs) << "delivered nothing yet";
  tracker.Note(Post(1), 1);
  const BurstArm inBurst = tracker.Arm(0, 103, true, grid);
  EXPECT_EQ(inBurst.dueMs, 103u);
  EXPECT_EQ(inBurst.due, kGoesOn);
  EXPECT_EQ(tracker.Arm(0, 103, false, grid).dueMs, 110u) << "a client's, on the grid";
  tracker.Note(Post(1), 1);
  tracker.EndCallback(outer);
  EXPECT_TRUE(tracker.Burst().Spent());
  EXPECT_EQ(tracker.Arm(0, 101, false, grid).dueMs, kTickMs) << "a client's, held to the tick";
  EXPECT_EQ(tracker.Arm(0, 121, false, grid).dueMs, 130u) << "past the tick";
}

}  // namespace
