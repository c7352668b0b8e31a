// The hand-over of sent deliveries to a window's thread
// (platform/win/handover_record.h) on its own: one table of its states and
// transitions, each transition run from each state, and the state it leads
// to compared with the table's; "-" where a transition cannot start from a
// state (it holds the lock the transition needs, or has nothing it acts on).
// Built on Linux and, for the Windows host, under Wine.
#include "platform/win/handover_record.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include "platform/win/heap_list.h"
#endif

#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The platform's types by name: under Wine the host's list brings the
// system's own of the same names.
using korvan::HLOCAL;
using korvan::HWND;
using korvan::LPARAM;
using korvan::UINT;
using korvan::WPARAM;
using namespace korvan::win;

// The record's containers as plain vectors and sets; `room` makes a
// hand-over find the list full.
struct TestList {
  std::vector<Work> items;
  std::size_t room = SIZE_MAX;
  Work* begin() { return items.data(); }
  Work* end() { return items.data() + items.size(); }
  const Work* begin() const { return items.data(); }
  const Work* end() const { return items.data() + items.size(); }
  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  Work& front() { return items.front(); }
  void pop_front() { items.erase(items.begin()); }
  template <class Pred>
  void erase_if(Pred pred) {
    std::vector<Work> kept;
    for (const Work& work : items)
      if (!pred(work)) kept.push_back(work);
    items = kept;
  }
  void release() { items = {}; }
  bool push_back(const Work& work) {
    if (items.size() >= room) return false;
    items.push_back(work);
    return true;
  }
};
struct TestMarks {
  std::set<HLOCAL> keys;
  bool contains(HLOCAL key) const { return keys.count(key) != 0; }
  bool insert(HLOCAL key) {
    keys.insert(key);
    return true;
  }
  void erase(HLOCAL key) { keys.erase(key); }
  void clear() { keys.clear(); }
  void release() { keys = {}; }
};
using TestRecord = HandOverRecord<TestList, TestMarks>;

HWND Window(int n) {
#if defined(_WIN32)
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x10000 + n));
#else
  return static_cast<HWND>(0x100 + n);
#endif
}

constexpr UINT kMark = 0xC123;
constexpr LPARAM kOwnTag = 0x4000;
constexpr LPARAM kOtherCopysTag = 0x5000;
constexpr std::uintptr_t kProof = 7;
const HWND kLibraryWindow = Window(9);

// One window thread's record with what the hand-over around it does: the
// steps applied as handover.cpp applies them (a carrier sent goes), the
// clock, and whether the record was dropped.
struct Thread {
  TestRecord record;
  HookFrames frames;
  std::uint64_t nowMs = 100;
  HLOCAL nextSchedule = 1;
  bool dropped = false;
  bool woke = false;
  std::uint64_t serveAtMs = 0;
  HLOCAL lastBegun = 0;

  Thread() {
    record.frames = &frames;
    record.hooked = true;
  }
  void Apply(const HandOverStep& step) {
    if (step.sendCarrier) record.CarrierSent(true);
    woke = woke || step.wakeLibraryThread;
  }
  void HandOver(bool onWindowsThread) {
    // The hand-over hooks the thread again, unless it has the library's window.
    if (record.libraryWindow == HWND{}) record.hooked = true;
    bool taken = false;
    const Work work{nextSchedule++, Window(1), 0x8001, 0, 0};
    Apply(record.HandOver(work, onWindowsThread, !onWindowsThread, true, nowMs, taken));
  }
  void Carrier(WPARAM wParam, LPARAM lParam) {
    if (KindOf(0, wParam, lParam, kMark, kOwnTag) == CarrierKind::Own) record.TakeCarrier();
  }
  void End() {
    record.EndDelivery(nowMs);
    Apply(record.AfterDeliveries(false));
  }
  void Turn() { Apply(record.Turn(nowMs, serveAtMs)); }
  void Unhook() {
    if (record.Unhook() != HWND{}) record.ProofSent(kProof);
  }
  void MakeWindow() { Apply(record.WindowMade(kLibraryWindow)); }
  void WindowRefused() { Apply(record.HookedAgain(true)); }
  // A hand-over finds the library's window gone: the thread is hooked again.
  void WindowGone() {
    record.WindowLost();
    HandOver(false);
  }
  // What state it is in, by what it holds.
  std::string State() const {
    const auto& r = record;
    if (dropped) return "Gone";
    const bool windowed = r.libraryWindow != HWND{};
    if (!r.hooked && !windowed) {
      if (r.proof != 0) return "Proving";
      return r.FramesInHook() != 0 ? "UnhookedInHook" : "Unhooked";
    }
    if (r.running) {
      if (r.pending.empty()) return "Running";
      return r.behind ? "RunningBehind" : "RunningOwed";
    }
    if (!r.pending.empty()) {
      switch (r.carrier) {
        case CarrierState::None:
          return "Taken";
        case CarrierState::Sent:
          return "Sent";
        case CarrierState::Owed:
          return nowMs < r.carrierNotBeforeMs ? "Gap" : "Owed";
      }
    }
    if (windowed) return r.FramesInHook() != 0 ? "WindowedInCode" : "Windowed";
    return r.FramesInHook() != 0 ? "InHook" : "Idle";
  }
};

enum T {
  HandOver,       // work handed over by another thread (the library's)
  HandOverOwn,    // work handed over on the window's own thread (TIMERFUNC there)
  Turn,           // the library's turn: carrier sent if one is owed, due timers or not
  OwnCarrier,     // carrier taken: the thread receives this copy's carrier
  OtherCopys,     // the carrier of another copy of the library in the process
  ClientNull,     // a client's own WM_NULL
  Begin,          // delivery begun: its work leaves the table
  End,            // delivery ended
  EnterHook,      // the thread enters the hook's code (a message passes it)
  LeaveHook,      // and leaves it
  Forget,         // the schedule of the last work handed over is deleted
  Unhook,         // unhook asked
  Prove,          // proved: the proof came back
  ThreadEnds,     // thread found ended (wherever it was)
  TurnAfterGap,   // the library's turn once the carrier gap has passed
  MakeWindow,     // the hook made the library's window on the thread and took itself off
  WindowGone,     // a hand-over by another thread finds the library's window gone
  WindowRefused,  // the hook took itself off to make the window, could not, and is on again
  kTransitions
};
const char* const kTransitionNames[kTransitions] = {
    "HandOver", "HandOverOwn", "Turn",         "OwnCarrier", "OtherCopys", "ClientNull",
    "Begin",    "End",         "EnterHook",    "LeaveHook",  "Forget",     "Unhook",
    "Prove",    "ThreadEnds",  "TurnAfterGap", "MakeWindow", "WindowGone", "WindowRefused"};
// A step of the paths only: the schedule whose delivery began last is handed
// over again by another thread, before its carrier's deliveries have all
// returned (its procedure is slower than its period). Outside that it is
// HandOver of a schedule with nothing waiting.
constexpr T Again = static_cast<T>(kTransitions + 1);

// Whether transition t can start from what the thread holds now.
bool CanStart(const Thread& thread, T t, const std::string& state) {
  const auto& r = thread.record;
  // Between taking its carrier and beginning the work the thread holds the
  // lock: nothing else happens to the record then but the thread's end.
  if (state == "Taken") return t == Begin || t == ThreadEnds;
  switch (t) {
    case Begin:
      return false;
    case End:
      return r.running;
    case LeaveHook:
      return r.FramesInHook() > (r.running ? 1 : 0);
    case Unhook:  // only once no work is pending or running
      return (r.hooked || r.libraryWindow != HWND{}) && !r.HoldsWork();
    case MakeWindow:  // by the hook, after its carrier's deliveries
    case WindowRefused:
      return r.hooked && r.libraryWindow == HWND{} && !r.running;
    case WindowGone:
      return r.libraryWindow != HWND{};
    case Prove:
      return r.proof != 0;
    default:
      return true;
  }
}

void Apply(Thread& thread, T t) {
  auto& r = thread.record;
  if (t == Again) {
    bool taken = false;
    thread.Apply(r.HandOver({thread.lastBegun, Window(1), 0x8001, 0, 0}, false, true, true,
                            thread.nowMs, taken));
    return;
  }
  switch (t) {
    case HandOver:
      thread.HandOver(false);
      break;
    case HandOverOwn:
      thread.HandOver(true);
      break;
    case Turn:
      thread.Turn();
      break;
    case OwnCarrier:
      thread.Carrier(kMark, kOwnTag);
      break;
    case OtherCopys:
      thread.Carrier(kMark, kOtherCopysTag);
      break;
    case ClientNull:
      thread.Carrier(0, 0);
      break;
    case Begin:
      thread.lastBegun = r.BeginDelivery().schedule;
      break;
    case End:
      thread.End();
      break;
    case EnterHook:
      korvan::win::EnterHook(thread.frames);
      break;
    case LeaveHook:
      korvan::win::LeaveHook(thread.frames);
      break;
    case Forget:
      r.Forget(thread.nextSchedule - 1);
      break;
    case Unhook:
      thread.Unhook();
      break;
    case Prove:
      r.Proved();
      break;
    case ThreadEnds:
      thread.dropped = true;
      break;
    case TurnAfterGap:
      thread.nowMs += kCarrierGapMs;
      thread.Turn();
      break;
    case MakeWindow:
      thread.MakeWindow();
      break;
    case WindowGone:
      thread.WindowGone();
      break;
    case WindowRefused:
      thread.WindowRefused();
      break;
    case kTransitions:
      break;
  }
}

// Each state, made from a fresh record (hooked, nothing held) by its path.
struct StateCase {
  const char* name;
  std::vector<T> path;
  const char* next[kTransitions];  // after each transition; "-": cannot start
};

// clang-format off
const StateCase kStates[] = {
//  state              path
//                     HandOver  HandOverOwn Turn       OwnCarrier OtherCopys ClientNull Begin      End       EnterHook  LeaveHook  Forget     Unhook     Prove      ThreadEnds TurnAfterGap MakeWindow WindowGone WindowRefused
  {"Idle",           {},
                     {"Sent",   "Owed",     "Idle",    "Idle",    "Idle",    "Idle",    "-",       "-",      "InHook",  "-",       "Idle",    "Unhooked", "-",      "Gone",    "Idle",    "Windowed", "-", "Idle"}},
  {"Sent",           {HandOver},
                     {"Sent",   "Sent",     "Sent",    "Taken",   "Sent",    "Sent",    "-",       "-",      "Sent",    "-",       "Idle",    "-",       "-",       "Gone",    "Sent",    "Owed",    "-", "Owed"}},
  {"Owed",           {HandOverOwn},
                     {"Owed",   "Owed",     "Sent",    "Taken",   "Owed",    "Owed",    "-",       "-",      "Owed",    "-",       "Idle",    "-",       "-",       "Gone",    "Sent",    "Owed",    "-", "Owed"}},
  {"Taken",          {HandOver, EnterHook, OwnCarrier},
                     {"-",      "-",        "-",       "-",       "-",       "-",       "Running", "-",      "-",       "-",       "-",       "-",       "-",       "Gone",    "-",       "-",       "-", "-"}},
  {"Running",        {HandOver, EnterHook, OwnCarrier, Begin},
                     {"RunningOwed", "RunningOwed", "Running", "Running", "Running", "Running", "-", "InHook", "Running", "-",    "Running", "-",       "-",       "Gone",    "Running", "-",       "-", "-"}},
  {"RunningOwed",    {HandOver, EnterHook, OwnCarrier, Begin, HandOver},
                     {"RunningOwed", "RunningOwed", "RunningOwed", "RunningOwed", "RunningOwed", "RunningOwed", "-", "Owed", "RunningOwed", "-", "Running", "-", "-", "Gone", "RunningOwed", "-", "-", "-"}},
  {"RunningBehind",  {HandOver, EnterHook, OwnCarrier, Begin, Again},
                     {"RunningBehind", "RunningBehind", "RunningBehind", "RunningBehind", "RunningBehind", "RunningBehind", "-", "Gap", "RunningBehind", "-", "Running", "-", "-", "Gone", "RunningBehind", "-", "-", "-"}},
  {"Gap",            {HandOver, EnterHook, OwnCarrier, Begin, Again, End, LeaveHook},
                     {"Gap",    "Gap",      "Gap",     "Taken",   "Gap",     "Gap",     "-",       "-",      "Gap",     "-",       "Idle",    "-",       "-",       "Gone",    "Sent",    "Gap",     "-", "Gap"}},
  {"InHook",         {EnterHook},
                     {"Sent",   "Owed",     "InHook",  "InHook",  "InHook",  "InHook",  "-",       "-",      "InHook",  "Idle",    "InHook",  "UnhookedInHook", "-", "Gone",   "InHook",  "WindowedInCode", "-", "InHook"}},
  {"Proving",        {HandOver, EnterHook, OwnCarrier, Begin, End, LeaveHook, TurnAfterGap, Unhook},
                     {"Sent",   "Owed",     "Proving", "Proving", "Proving", "Proving", "-",       "-",      "Proving", "-",       "Proving", "-",       "Unhooked", "Gone",   "Proving", "-",       "-", "-"}},
  {"Unhooked",       {Unhook},
                     {"Sent",   "Owed",     "Unhooked", "Unhooked", "Unhooked", "Unhooked", "-",  "-",      "UnhookedInHook", "-", "Unhooked", "-",     "-",       "Gone",    "Unhooked", "-",      "-", "-"}},
  {"UnhookedInHook", {EnterHook, Unhook},
                     {"Sent",   "Owed",     "UnhookedInHook", "UnhookedInHook", "UnhookedInHook", "UnhookedInHook", "-", "-", "UnhookedInHook", "Unhooked", "UnhookedInHook", "-", "-", "Gone", "UnhookedInHook", "-", "-", "-"}},
  {"Windowed",       {EnterHook, MakeWindow, LeaveHook},
                     {"Sent",   "Owed",     "Windowed", "Windowed", "Windowed", "Windowed", "-",  "-",      "WindowedInCode", "-", "Windowed", "Proving", "-",     "Gone",    "Windowed", "-",      "Sent", "-"}},
  {"WindowedInCode", {EnterHook, MakeWindow},
                     {"Sent",   "Owed",     "WindowedInCode", "WindowedInCode", "WindowedInCode", "WindowedInCode", "-", "-", "WindowedInCode", "Windowed", "WindowedInCode", "Proving", "-", "Gone", "WindowedInCode", "-", "Sent", "-"}},
};
// clang-format on

std::string Path(const std::vector<T>& path) {
  std::string text;
  for (T t : path)
    text += std::string(text.empty() ? "" : " ") + (t == Again ? "Again" : kTransitionNames[t]);
  return text.empty() ? "(fresh)" : text;
}

TEST(HandOverRecord, EachTransitionFromEachStateLeadsWhereTheTableSays) {
  for (const StateCase& c : kStates) {
    Thread made;
    for (T t : c.path) Apply(made, t);
    ASSERT_EQ(made.State(), c.name) << "the path " << Path(c.path) << " leads elsewhere";
    for (int t = 0; t < kTransitions; ++t) {
      Thread thread;
      for (T step : c.path) Apply(thread, step);
      const bool can = CanStart(thread, static_cast<T>(t), c.name);
      std::string got = "-";
      if (can) {
        Apply(thread, static_cast<T>(t));
        got = thread.State();
      }
      EXPECT_EQ(got, c.next[t]) << c.name << " x " << kTransitionNames[t] << " (from "
                                << Path(c.path) << ")";
    }
  }
}

// What each state holds of the library's thread, and so of the module: work
// keeps it; once unhooked, a proof awaited or a frame in the hook's code.
// A thread found ended holds nothing, wherever it ended: inside a delivery,
// inside the hook outside a delivery (an older hook of the client's that the
// library's passed a message on to), or anywhere else.
TEST(HandOverRecord, WhatKeepsTheLibrarysThread) {
  const struct {
    const char* state;
    bool work, hookCode;
  } rows[] = {
      {"Idle", false, false},
      {"Sent", true, false},
      {"Owed", true, false},
      {"Running", true, true},
      {"Gap", true, false},
      {"InHook", false, true},
      {"Proving", false, true},
      {"Unhooked", false, false},
      {"UnhookedInHook", false, true},
      {"Windowed", false, false},
      {"WindowedInCode", false, true},
  };
  for (const auto& row : rows) {
    const StateCase* c = nullptr;
    for (const StateCase& s : kStates)
      if (std::string(s.name) == row.state) c = &s;
    ASSERT_NE(c, nullptr) << row.state;
    Thread thread;
    for (T t : c->path) Apply(thread, t);
    EXPECT_EQ(thread.record.HoldsWork(), row.work) << row.state;
    EXPECT_EQ(thread.record.HoldsHookCode(), row.hookCode) << row.state;
  }
  // A window of the library's whose procedure could not be given back (one
  // of somebody else's is in front of it) holds the module, its proof back
  // or not, until it is gone.
  Thread held;
  for (T t : {EnterHook, MakeWindow, LeaveHook, Unhook}) Apply(held, t);
  held.record.HoldWindow(kLibraryWindow);
  held.record.Proved();
  EXPECT_TRUE(held.record.HoldsHookCode()) << "a window that may still call the library let go";
  held.record.HeldWindowGone();
  EXPECT_FALSE(held.record.HoldsHookCode());
}

// The decisions a transition hands back: whether a carrier goes at once,
// and whether the library's thread is woken for one it owes.
TEST(HandOverRecord, CarriersGoOrAreOwedAndTheLibrarysThreadIsWokenForThem) {
  const struct {
    const char* what;
    std::vector<T> path;
    bool sent, woke;
    std::uint64_t serveAtMs;
  } rows[] = {
      {"handed over by the library's thread: sent at once", {HandOver}, true, false, 0},
      {"handed over on the window's own thread: owed, and the library's thread woken",
       {HandOverOwn},
       false,
       true,
       0},
      {"handed over during a delivery: owed, the delivery's end wakes",
       {HandOver, EnterHook, OwnCarrier, Begin, HandOver},
       false,
       false,
       0},
      {"a delivery ends with work left: owed, woken",
       {HandOver, EnterHook, OwnCarrier, Begin, HandOver, End},
       false,
       true,
       0},
      {"the thread behind a schedule: the library's turn within the gap makes the gap's end "
       "its next turn",
       {HandOver, EnterHook, OwnCarrier, Begin, Again, End, LeaveHook, Turn},
       false,
       true,
       100 + kCarrierGapMs},
      {"the thread keeping up (work left of another schedule only): no gap, sent on the next turn",
       {HandOver, EnterHook, OwnCarrier, Begin, HandOver, End, LeaveHook, Turn},
       true,
       true,
       0},
      {"the gap is the batch's only: the next batch that keeps up has none",
       {HandOver, EnterHook, OwnCarrier, Begin, Again, End, LeaveHook, TurnAfterGap, EnterHook,
        OwnCarrier, Begin, HandOver, End, LeaveHook, Turn},
       true,
       true,
       0},
      {"the library's turn with one owed: sent", {HandOverOwn, Turn}, true, true, 0},
  };
  for (const auto& row : rows) {
    Thread thread;
    for (T t : row.path) Apply(thread, t);
    EXPECT_EQ(thread.record.carrier == CarrierState::Sent, row.sent) << row.what;
    EXPECT_EQ(thread.woke, row.woke) << row.what;
    EXPECT_EQ(thread.serveAtMs, row.serveAtMs) << row.what;
  }
}

// A carrier that went to a window destroyed since is lost with it: the next
// hand-over sends one of its own, so the thread's other windows keep their
// deliveries.
TEST(HandOverRecord, ACarrierLostWithItsWindowIsSentAgain) {
  Thread thread;
  Apply(thread, HandOver);
  ASSERT_EQ(thread.record.carrier, CarrierState::Sent);
  thread.record.CarrierSent(true);
  bool taken = false;
  const HandOverStep step = thread.record.HandOver({42, Window(2), 0x8002, 0, 0}, false, true,
                                                   /*carrierWindowAlive=*/false, 100, taken);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(step.sendCarrier) << "the lost carrier stopped the thread's other windows";
  EXPECT_EQ(step.window, Window(2));

  // The library's window: carriers go to it once the hook has made it; one
  // on its way to the client's window then reaches no hook and is owed to
  // the library's window, its thread woken for it.
  Thread windowed;
  Apply(windowed, HandOver);
  Apply(windowed, MakeWindow);
  EXPECT_EQ(windowed.record.carrier, CarrierState::Owed);
  EXPECT_EQ(windowed.record.carrierWindow, kLibraryWindow);
  EXPECT_TRUE(windowed.woke);
  Apply(windowed, Turn);
  EXPECT_EQ(windowed.record.carrier, CarrierState::Sent);
  EXPECT_EQ(windowed.record.carrierWindow, kLibraryWindow);
  // The client destroys it, the carrier with it: the next hand-over sends
  // one of its own to the work's window, the thread hooked again.
  Apply(windowed, WindowGone);
  EXPECT_TRUE(windowed.record.hooked);
  EXPECT_EQ(windowed.record.carrier, CarrierState::Sent);
  EXPECT_EQ(windowed.record.carrierWindow, Window(1));
}

// The work a record holds, as a script of hand-overs ("+5": schedule 5's
// work handed over), deliveries begun ("B": whose work it took), deletes
// ("F5"), the carrier's deliveries all returned ("E": whether the gap
// follows), the record released as its thread ends ("R") and the list found
// full from now on ("X"). It gives back what each step did and then the
// schedules left, in order; after every step the record's marks must say
// what a look through its list would ("!5": schedule 5 marked wrongly).
template <class Record, class Fill>
std::string RunWork(Record& record, const std::string& script, Fill fill) {
  std::istringstream steps(script);
  std::string step;
  std::string trace;
  while (steps >> step) {
    const auto schedule = static_cast<HLOCAL>(step.size() > 1 ? std::stoi(step.substr(1)) : 0);
    std::string got;
    switch (step[0]) {
      case '+': {
        bool taken = false;
        (void)record.HandOver({schedule, Window(1), 0x8001, 0, 0}, false, true, true, 0, taken);
        got = taken ? "taken" : "refused";
        break;
      }
      case 'B':
        got = std::to_string(record.BeginDelivery().schedule);
        record.EndDelivery(0);
        break;
      case 'F':
        record.Forget(schedule);
        got = "ok";
        break;
      case 'E':
        (void)record.AfterDeliveries(false);
        got = record.carrierNotBeforeMs != 0 ? "gap" : "none";
        break;
      case 'R':
        record.Release();
        got = "ok";
        break;
      case 'X':
        fill(record);
        got = "ok";
        break;
    }
    for (int s = 1; s <= 0xFFFF; ++s) {
      bool listed = false;
      for (const Work& work : record.pending) listed = listed || work.schedule == s;
      if (record.Holds(static_cast<HLOCAL>(s)) != listed) got += "!" + std::to_string(s);
    }
    trace += (trace.empty() ? "" : " ") + got;
  }
  trace += " |";
  for (const Work& work : record.pending) trace += " " + std::to_string(work.schedule);
  return trace;
}

struct WorkCase {
  const char* what;
  const char* script;
  const char* trace;
};

// Work waits in the order it was handed over, and at most one piece per
// schedule: until its delivery begins, it is deleted, or the thread's
// record goes.
const WorkCase kWork[] = {
    {"one piece per schedule; work of no known schedule is always taken", "+5 +5 +0 +0",
     "taken refused taken taken | 5 0 0"},
    {"a schedule whose delivery began may hand over again", "+5 +6 B +5 +6",
     "taken taken 5 taken refused | 6 5"},
    {"a deleted schedule's work goes, the others keep their order", "+5 +6 +7 F6 +6 +5",
     "taken taken taken ok taken refused | 5 7 6"},
    {"a delete after fronts were taken", "+5 +6 +7 B F7 +8", "taken taken taken 5 ok taken | 6 8"},
    {"a delete of a schedule with nothing waiting changes nothing", "+5 F9 +5 +9",
     "taken ok refused taken | 5 9"},
    {"the thread's record released holds nothing", "+5 +6 R +5", "taken taken ok taken | 5"},
    {"a list with no room takes nothing and marks nothing", "+5 X +6 B +6",
     "taken ok refused 5 taken | 6"},
    {"fronts taken, then a full block: the rest moves back",
     "+1 +2 +3 +4 +5 +6 +7 +8 B B B B B +9 +10 B",
     "taken taken taken taken taken taken taken taken 1 2 3 4 5 taken taken 6 | 7 8 9 10"},
    {"one front taken, then a full block: it grows, in order",
     "+1 +2 +3 +4 +5 +6 +7 +8 B +9 +1 B B",
     "taken taken taken taken taken taken taken taken 1 taken taken 2 3 | 4 5 6 7 8 9 1"},
    {"handles across the whole 16-bit range", "+31 +32 +4000 +65535 +31 +4000 B +31 F65535 +65535",
     "taken taken taken taken refused refused 31 taken ok taken | 32 4000 31 65535"},
    {"work came for a schedule begun since the carrier came: the gap", "+1 +2 B +1 B E",
     "taken taken 1 taken 2 gap | 1"},
    {"work of other schedules only: no gap", "+1 B +2 E", "taken 1 taken none | 2"},
    {"what began in a carrier's deliveries is forgotten at their end", "+1 B +2 E B +1 E",
     "taken 1 taken none 2 taken none | 1"},
    {"a deleted schedule's handle given again is not one that began", "+1 B F1 +1 E",
     "taken 1 ok taken none | 1"},
    {"taken to the last: the next starts afresh", "+1 +2 B B +3 B +3",
     "taken taken 1 2 taken 3 taken | 3"},
};

TEST(HandOverRecord, WorkWaitsInOrderOnePiecePerSchedule) {
  for (const WorkCase& c : kWork) {
    TestRecord record;
    const std::string got =
        RunWork(record, c.script, [](TestRecord& r) { r.pending.room = r.pending.size(); });
    EXPECT_EQ(got, c.trace) << c.what << " (" << c.script << ")";
  }
}

#if defined(_WIN32)
// The same with the host's own list and marks, the list full cases left out.
TEST(HandOverRecord, WorkWaitsInOrderInTheHostsList) {
  for (const WorkCase& c : kWork) {
    if (std::string(c.script).find('X') != std::string::npos) continue;
    HandOverRecord<HeapList<Work>, HeapBits> record;
    const std::string got = RunWork(record, c.script, [](auto&) {});
    record.Release();
    EXPECT_EQ(got, c.trace) << c.what << " (" << c.script << ")";
  }
}
#endif

}  // namespace
