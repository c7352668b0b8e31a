// compare.cpp - the emulated host's run of a scenario held against the real
// system's: the rules and allowances by which the conformance stage says
// the two agree, and the deliveries matched one to one for a person to
// read, each difference with the documented reason where one applies.
//
// The rules:
//   - every schedule, delete, delete-handle and query result agrees exactly
//     (results of reactions as far as both runs go);
//   - each kind of delivery (window, message, parameters, posted or sent)
//     comes as often, within kDeliverySlack + kDeliverySlackPerS per second
//     of run; at least the emulated host's count stretched by the backlog
//     step; with a busy procedure, at most what the period allows over the
//     run; periods below the Windows host's tick are not counted;
//   - deliveries to one window in one way come in the order of their
//     expected times wherever these lie kOrderGapMs or more apart, and two
//     schedules made by one `at` time with one period and one way come in
//     the order in which they were made, every time (on Windows);
//   - no delivery of a schedule after its delete returned TRUE (a posted one
//     that fell due before it excepted), and no line after the time of `run`;
//   - the summary's end column agrees (a delete's time within kEndSlackMs;
//     a schedule that a delivery deleted within kOrderGapMs of the end may
//     be running on the other host, whose clock put that delivery past it).
#include "compare.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace korvan::sim {
namespace {

// --- Documented reasons ------------------------------------------------------

const Reason kBusy = {
    "timers run while a procedure is busy on Windows; the emulated host loses "
    "that time",
    "docs/windows.md, \"The library's thread\""};
const Reason kNested = {
    "the timer goes on inside a sent delivery on Windows; the emulated host "
    "makes nothing until it returns",
    "docs/windows.md, \"Differences from the emulated host\""};
const Reason kMeasured = {"times on Windows are measured, and lateness is not made up",
                          "docs/windows.md, \"Timer rules\""};
const Reason kFast = {"periods below 10 ms are not counted: the Windows host's tick is 10 ms",
                      "docs/windows.md, \"Timer rules\""};

// --- What the comparison needs of a scenario ---------------------------------

struct ScheduleInfo {
  std::string ident;
  std::string key;  // window, message, parameters, posted or sent, as a recv line has them
  unsigned delay = 0;
  bool posted = false;
  bool reaction = false;
  Millis at = 0;  // the `at` action's time (0 for a reaction)
  int line = 0;
};

std::string Hex(unsigned v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*X", digits, v);
  return b;
}

std::string KeyOf(const std::string& window, unsigned message, unsigned wParam,
                  std::uint32_t lParam, bool posted) {
  return window + " " + Hex(message, 4) + " " + Hex(wParam, 4) + " " + Hex(lParam, 8) +
         (posted ? " posted" : " sent");
}

const char* ActionWord(ActionKind k) {
  switch (k) {
    case ActionKind::Schedule:
      return "schedule";
    case ActionKind::Delete:
      return "delete";
    case ActionKind::DeleteHandle:
      return "delete-handle";
    case ActionKind::Query:
      return "query";
    case ActionKind::Destroy:
      return "destroy";
    case ActionKind::Busy:
      return "busy";
    case ActionKind::Pump:
      return "pump";
  }
  return "";
}

struct ScenarioInfo {
  std::vector<ScheduleInfo> schedules;  // in the file's order
  std::set<std::string> reactionKinds;  // what reactions do: "query", "schedule ID", "delete ID"
  bool busy = false;
  Millis run = 0;
};

ScenarioInfo Describe(const Scenario& sc) {
  ScenarioInfo info;
  info.run = sc.runUntil;
  auto add = [&](const Action& a, bool reaction, Millis at) {
    if (a.kind == ActionKind::Busy) info.busy = true;
    const std::string id = a.slot >= 0 ? sc.slots[static_cast<std::size_t>(a.slot)] : "";
    if (reaction) {
      info.reactionKinds.insert(a.kind == ActionKind::Schedule ? "schedule " + id
                                                               : ActionWord(a.kind));
      if (a.kind == ActionKind::Delete) info.reactionKinds.insert("delete " + id);
    }
    if (a.kind != ActionKind::Schedule) return;
    ScheduleInfo s;
    s.ident = id;
    s.posted = (a.flags & 1) != 0;
    s.key =
        KeyOf(a.window.text, a.message, a.wParam, static_cast<std::uint32_t>(a.lParam), s.posted);
    s.delay = a.delay;
    s.reaction = reaction;
    s.at = at;
    s.line = a.line;
    info.schedules.push_back(s);
  };
  for (const Reaction& r : sc.reactions) add(r.action, true, 0);
  for (const Event& e : sc.events) add(e.action, false, e.time);
  return info;
}

// --- Events of a trace -------------------------------------------------------

struct TraceEvent {
  std::size_t index = 0;  // into the run's lines
  Millis time = 0;
  enum Kind { Recv, Result, Other } kind = Other;
  std::string key;     // Recv: the delivery's kind; Result: "schedule A", "query"
  std::string result;  // Result: what the call returned
};

std::vector<TraceEvent> Events(const SavedRun& run) {
  std::vector<TraceEvent> out;
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    std::istringstream in(run.lines[i]);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    if (w.size() < 2) continue;
    TraceEvent ev;
    ev.index = i;
    ev.time = std::strtoull(w[0].c_str(), nullptr, 10);
    if (w[1] == "recv" && w.size() >= 8) {
      ev.kind = TraceEvent::Recv;
      ev.key = w[2] + " " + w[3] + " " + w[4] + " " + w[5] + " " + w[6];
      ev.result = w[7];
    } else if ((w[1] == "schedule" || w[1] == "delete" || w[1] == "delete-handle") &&
               w.size() >= 5) {
      ev.kind = TraceEvent::Result;
      ev.key = w[1] + " " + w[2];
      ev.result = w[4];
    } else if (w[1] == "query" && w.size() >= 4) {
      ev.kind = TraceEvent::Result;
      ev.key = "query";
      ev.result = w[3];
    }
    out.push_back(ev);
  }
  return out;
}

const char* HostName(const SavedRun& r) {
  return r.host == Host::Windows ? "Windows" : "emulated host";
}

// Line numbers as a reader finds them: in the saved file, or in this run's
// trace.
int LineOf(const SavedRun& run, std::size_t index) {
  return run.lineNumbers.size() > index && run.lineNumbers[index] > 0 ? run.lineNumbers[index]
                                                                      : static_cast<int>(index) + 1;
}

std::string Where(const SavedRun& run, std::size_t index) {
  return (run.file.empty() ? std::string("line ") : run.file + ":") +
         std::to_string(LineOf(run, index));
}

// Schedules that one `at` action makes once and no other schedule shares
// the kind of: their expected times are known from the trace.
std::map<std::string, const ScheduleInfo*> MadeOnce(const ScenarioInfo& info) {
  std::map<std::string, int> uses;
  for (const ScheduleInfo& s : info.schedules) ++uses[s.key];
  std::map<std::string, const ScheduleInfo*> once;
  for (const ScheduleInfo& s : info.schedules) {
    if (!s.reaction && uses[s.key] == 1) once[s.key] = &s;
  }
  return once;
}

const ScheduleInfo* ByIdent(const ScenarioInfo& info, const std::string& ident) {
  for (const ScheduleInfo& s : info.schedules) {
    if (s.ident == ident) return &s;
  }
  return nullptr;
}

// Deliveries to one window in one way come in the order of their expected
// times: one period after the delivery before, or after the call. The entry
// went back into the queue when it was handed over, which the trace shows
// only when the delivery came on time; after a late one the next expected
// time is not known, and that delivery is left out.
std::string OrderFault(const SavedRun& run, const std::vector<TraceEvent>& events,
                       const ScenarioInfo& info) {
  const auto once = MadeOnce(info);
  std::map<std::string, Millis> last;
  struct Expected {
    Millis due, time;
    std::size_t index;
    std::string key;
  };
  std::map<std::string, Expected> latest;  // per window and way: the latest due so far
  for (const TraceEvent& ev : events) {
    if (ev.kind == TraceEvent::Result && ev.key.rfind("schedule ", 0) == 0) {
      const ScheduleInfo* s = ByIdent(info, ev.key.substr(9));
      if (s && once.count(s->key) && ev.result != "0") last[s->key] = ev.time;
      continue;
    }
    if (ev.kind != TraceEvent::Recv || !once.count(ev.key) || !last.count(ev.key)) continue;
    const Millis due = last[ev.key] + once.at(ev.key)->delay;
    last.erase(ev.key);
    if (ev.time <= due + kOnTimeMs) last[ev.key] = ev.time;
    const std::string window = ev.key.substr(0, ev.key.find(' '));
    const std::string group = window + (once.at(ev.key)->posted ? " posted" : " sent");
    auto it = latest.find(group);
    if (it != latest.end() && due + kOrderGapMs <= it->second.due) {
      const Expected& a = it->second;
      return std::string(HostName(run)) + ": order at " + window + ": " +
             ev.key.substr(window.size() + 1) + ", expected at " + std::to_string(due) +
             ", came at " + std::to_string(ev.time) + " (" + Where(run, ev.index) + "), after " +
             a.key.substr(window.size() + 1) + ", expected at " + std::to_string(a.due) + ", at " +
             std::to_string(a.time) + " (" + Where(run, a.index) + ")";
    }
    if (it == latest.end() || due > it->second.due)
      latest[group] = {due, ev.time, ev.index, ev.key};
  }
  return "";
}

// Nothing after a TRUE delete of a schedule made once by an `at` action,
// except posted messages that fell due before it: those were in the
// window's queue already. The k-th delivery after the period last began for
// certain (the call, or a delivery on time) falls due no earlier than that
// time plus k periods.
std::string DeliveryAfterDelete(const SavedRun& run, const std::vector<TraceEvent>& events,
                                const ScenarioInfo& info) {
  const auto once = MadeOnce(info);
  std::map<std::string, Millis> began;
  std::map<std::string, unsigned> since;
  std::map<std::string, const TraceEvent*> deleted;
  for (const TraceEvent& ev : events) {
    if (ev.kind == TraceEvent::Result &&
        (ev.key.rfind("schedule ", 0) == 0 || ev.key.rfind("delete ", 0) == 0)) {
      const ScheduleInfo* s = ByIdent(info, ev.key.substr(ev.key.find(' ') + 1));
      if (!s || !once.count(s->key)) continue;
      if (ev.key[0] == 's' && ev.result != "0") {
        began[s->key] = ev.time;
        since[s->key] = 0;
      } else if (ev.key[0] == 'd' && ev.result == "TRUE" && !deleted.count(s->key)) {
        deleted[s->key] = &ev;
      }
      continue;
    }
    if (ev.kind != TraceEvent::Recv || !once.count(ev.key) || !began.count(ev.key)) continue;
    const ScheduleInfo& s = *once.at(ev.key);
    const Millis due = began[ev.key] + (since[ev.key] + 1) * static_cast<Millis>(s.delay);
    auto gone = deleted.find(ev.key);
    if (gone != deleted.end() && (!s.posted || due > gone->second->time + kOnTimeMs)) {
      return std::string(HostName(run)) + ": " + s.ident + " delivered at " +
             std::to_string(ev.time) + " (" + Where(run, ev.index) +
             "), after its delete returned TRUE at " + std::to_string(gone->second->time) + " (" +
             Where(run, gone->second->index) + ")" +
             (s.posted ? ", due no earlier than " + std::to_string(due) : "");
    }
    if (ev.time <= due + kOnTimeMs) {
      began[ev.key] = ev.time;
      since[ev.key] = 0;
    } else {
      ++since[ev.key];
    }
  }
  return "";
}

long long FloorDiv(long long a, long long b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The rules of the conformance stage; each fault found, in their order.
// A schedule that one host's delivery deleted within kOrderGapMs of the
// end, where a measured clock decides which side of `run` that delivery
// falls, and the other host's summary has running.
bool DeletedAtTheEnd(const std::string& one, const std::string& other, Millis end) {
  const std::string del = "deleted at ", inDelivery = " in a delivery";
  if (other != "running" || one.rfind(del, 0) != 0) return false;
  char* rest = nullptr;
  const unsigned long long t = std::strtoull(one.c_str() + del.size(), &rest, 10);
  return rest == inDelivery && t + kOrderGapMs >= end;
}

std::vector<std::string> Faults(const ScenarioInfo& info, const SavedRun& emu, const SavedRun& win,
                                const std::vector<TraceEvent>& e,
                                const std::vector<TraceEvent>& w) {
  std::vector<std::string> faults;
  if (emu.status != 0 || win.status != 0) {
    faults.push_back("exit status: emulated host " + std::to_string(emu.status) + ", Windows " +
                     std::to_string(win.status));
    return faults;
  }
  const double seconds = std::max(1.0, static_cast<double>(info.run) / 1000.0);
  const long long slack =
      kDeliverySlack + static_cast<long long>(std::ceil(kDeliverySlackPerS * seconds));
  for (const SavedRun* r : {&emu, &win}) {
    const auto& events = r == &emu ? e : w;
    for (const TraceEvent& ev : events) {
      if (ev.time > info.run) {
        faults.push_back(std::string(HostName(*r)) + ": " + Where(*r, ev.index) +
                         " comes after the end (run " + std::to_string(info.run) +
                         "): " + r->lines[ev.index]);
        break;
      }
    }
  }

  // Results, exactly; those of reactions as far as both runs go.
  std::map<std::string, std::vector<const TraceEvent*>> re, rw;
  for (const TraceEvent& ev : e) {
    if (ev.kind == TraceEvent::Result) re[ev.key].push_back(&ev);
  }
  for (const TraceEvent& ev : w) {
    if (ev.kind == TraceEvent::Result) rw[ev.key].push_back(&ev);
  }
  std::set<std::string> resultKeys;
  for (const auto& kv : re) resultKeys.insert(kv.first);
  for (const auto& kv : rw) resultKeys.insert(kv.first);
  for (const std::string& key : resultKeys) {
    const auto& a = re[key];
    const auto& b = rw[key];
    bool differs = false;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()) && !differs; ++k) {
      if (a[k]->result != b[k]->result) {
        faults.push_back("result " + std::to_string(k + 1) + " of '" + key + "': emulated host " +
                         a[k]->result + " (" + Where(emu, a[k]->index) + "), Windows " +
                         b[k]->result + " (" + Where(win, b[k]->index) + ")");
        differs = true;
      }
    }
    if (differs) continue;
    const bool byReaction =
        info.reactionKinds.count(key) || info.reactionKinds.count(key.substr(0, key.find(' ')));
    const auto na = static_cast<long long>(a.size()), nb = static_cast<long long>(b.size());
    if (na != nb &&
        (!byReaction || nb > na + slack ||
         static_cast<double>(nb) < static_cast<double>(na) * 0.5 - static_cast<double>(slack))) {
      faults.push_back("'" + key + "' ran " + std::to_string(na) + " times on the emulated host, " +
                       std::to_string(nb) + " on Windows");
    }
  }

  // Deliveries per kind. Both hosts drain a backlog back to back, but under
  // Wine each delivery of one costs a little real time: a period p can
  // stretch to p + kBacklogStepMs * (n - 1) with n schedules. A busy
  // procedure stops the emulated host's one thread, timer and all; on
  // Windows the library's own thread keeps the timer, so there a schedule
  // may come as often as its period allows over the whole run.
  std::set<std::string> fast;
  long long others = -1;
  for (const ScheduleInfo& s : info.schedules) {
    if (s.delay < kTimerMinimumMs) {
      fast.insert(s.key);
    } else {
      ++others;
    }
  }
  others = std::max(0LL, others);
  auto fewest = [&](const std::string& key, long long n) {
    long long p = -1;
    for (const ScheduleInfo& s : info.schedules) {
      if (s.key == key && s.delay >= kTimerMinimumMs && (p < 0 || s.delay < p)) p = s.delay;
    }
    if (p < 0) return n - slack;
    return static_cast<long long>(std::floor(static_cast<double>(n * p) /
                                             static_cast<double>(p + kBacklogStepMs * others))) -
           slack;
  };
  auto most = [&](const std::string& key, long long n) {
    if (!info.busy) return n + slack;
    long long ideal = 0;
    bool any = false;
    for (const ScheduleInfo& s : info.schedules) {
      if (s.key != key || s.delay < kTimerMinimumMs) continue;
      const long long v =
          FloorDiv(static_cast<long long>(info.run) - static_cast<long long>(s.at), s.delay);
      ideal = any ? std::max(ideal, v) : v;
      any = true;
    }
    return std::max(n, ideal) + slack;
  };
  std::map<std::string, long long> ce, cw;
  for (const TraceEvent& ev : e) {
    if (ev.kind == TraceEvent::Recv) ++ce[ev.key];
  }
  for (const TraceEvent& ev : w) {
    if (ev.kind == TraceEvent::Recv) ++cw[ev.key];
  }
  std::set<std::string> countKeys;
  for (const auto& kv : ce) countKeys.insert(kv.first);
  for (const auto& kv : cw) countKeys.insert(kv.first);
  for (const std::string& key : countKeys) {
    if (fast.count(key)) continue;
    const long long n = ce[key], m = cw[key];
    if (m > most(key, n) || m < fewest(key, n)) {
      faults.push_back("deliveries of " + key + ": " + std::to_string(n) +
                       " on the emulated host, " + std::to_string(m) + " on Windows (" +
                       std::to_string(std::max(0LL, fewest(key, n))) + " to " +
                       std::to_string(most(key, n)) + " agree)");
    }
  }

  for (const SavedRun* r : {&emu, &win}) {
    const std::string why = OrderFault(*r, r == &emu ? e : w, info);
    if (!why.empty()) faults.push_back(why);
  }
  // Pairs made at one `at` time with one period and one way of delivery.
  std::map<std::pair<std::string, std::size_t>, std::size_t> posW;
  std::map<std::string, std::size_t> seen;
  std::map<std::pair<std::string, std::size_t>, Millis> timeW;
  for (const TraceEvent& ev : w) {
    if (ev.kind != TraceEvent::Recv) continue;
    const std::size_t k = ++seen[ev.key];
    posW[{ev.key, k}] = ev.index;
    timeW[{ev.key, k}] = ev.time;
  }
  std::vector<const ScheduleInfo*> made;
  for (const ScheduleInfo& s : info.schedules) {
    if (!s.reaction) made.push_back(&s);
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    for (std::size_t j = i + 1; j < made.size(); ++j) {
      const ScheduleInfo& s = *made[i];
      const ScheduleInfo& t = *made[j];
      if (s.at != t.at || s.delay != t.delay || s.posted != t.posted || s.key == t.key) continue;
      for (std::size_t k = 1; k < 1000; ++k) {
        auto a = posW.find({s.key, k}), b = posW.find({t.key, k});
        if (a == posW.end() || b == posW.end()) break;
        if (a->second > b->second) {
          faults.push_back("order of " + s.ident + " and " + t.ident + ", made at " +
                           std::to_string(s.at) + " with one period: delivery " +
                           std::to_string(k) + " of " + s.ident + " (Windows " +
                           std::to_string(timeW[{s.key, k}]) + ") came after that of " + t.ident +
                           " (Windows " + std::to_string(timeW[{t.key, k}]) + ")");
          break;
        }
      }
    }
  }

  for (const SavedRun* r : {&emu, &win}) {
    const std::string why = DeliveryAfterDelete(*r, r == &emu ? e : w, info);
    if (!why.empty()) faults.push_back(why);
  }

  // The summary's end column.
  std::map<std::string, std::string> ea(emu.ends.begin(), emu.ends.end()),
      eb(win.ends.begin(), win.ends.end());
  std::set<std::string> labels;
  for (const auto& kv : ea) labels.insert(kv.first);
  for (const auto& kv : eb) labels.insert(kv.first);
  for (const std::string& label : labels) {
    auto a = ea.find(label), b = eb.find(label);
    if (a == ea.end() || b == eb.end()) {
      // A reaction ran a schedule action a different number of times.
      if (label.find('#') != std::string::npos) continue;
      faults.push_back("schedule " + label + " is in one summary only (emulated host: " +
                       (a == ea.end() ? "None" : a->second) +
                       ", Windows: " + (b == eb.end() ? "None" : b->second) + ")");
      continue;
    }
    const std::string del = "deleted at ";
    if (a->second.rfind(del, 0) == 0 && b->second.rfind(del, 0) == 0) {
      char* restA = nullptr;
      char* restB = nullptr;
      const unsigned long long ta = std::strtoull(a->second.c_str() + del.size(), &restA, 10);
      const unsigned long long tb = std::strtoull(b->second.c_str() + del.size(), &restB, 10);
      const unsigned long long apart = ta > tb ? ta - tb : tb - ta;
      if (std::string(restA) != restB || apart > kEndSlackMs) {
        faults.push_back("end of " + label + ": emulated host '" + a->second + "', Windows '" +
                         b->second + "'");
      }
    } else if (a->second != b->second && !DeletedAtTheEnd(a->second, b->second, emu.end) &&
               !DeletedAtTheEnd(b->second, a->second, emu.end)) {
      faults.push_back("end of " + label + ": emulated host '" + a->second + "', Windows '" +
                       b->second + "'");
    }
  }
  return faults;
}

// --- Deliveries matched one to one --------------------------------------------

// The latest hold-up (busy or nested loop, on either host) that began at or
// before `t`.
const Span* HoldUpBefore(const SavedRun& emu, const SavedRun& win, Millis t) {
  const Span* best = nullptr;
  for (const SavedRun* r : {&emu, &win}) {
    for (const Span& s : r->spans) {
      if (s.from <= t && (!best || s.from > best->from)) best = &s;
    }
  }
  return best;
}

// A hold-up explains what follows it: the emulated host lost the time (or
// made nothing while inside a delivery), and each period runs from the
// delivery that started it. Late deliveries, and those near the end of the
// run, where a measured clock decides which side of `run` they fall, are
// the measured clock's.
const Reason* ReasonFor(bool fastKind, const SavedRun& emu, const SavedRun& win, const Match& m) {
  if (fastKind) return &kFast;
  const Millis t = std::max(m.emulated, m.windows);  // the one host's time, or the later
  // A hold-up that began as the delivery fell due held it on the emulated
  // host; one that began before it shifted what follows.
  if (const Span* s = HoldUpBefore(emu, win, t + kOnTimeMs)) {
    return s->kind == Span::Busy ? &kBusy : &kNested;
  }
  return m.how == MatchKind::Apart || t + kOrderGapMs >= emu.end ? &kMeasured : nullptr;
}

}  // namespace

Comparison Compare(const Scenario& sc, const SavedRun& emulated, const SavedRun& windows) {
  const ScenarioInfo info = Describe(sc);
  const std::vector<TraceEvent> e = Events(emulated), w = Events(windows);
  Comparison c;
  c.faults = Faults(info, emulated, windows, e, w);

  // The kinds of delivery: those of the scenario's schedules in the file's
  // order, then any that no schedule names.
  std::map<std::string, std::size_t> index;
  std::vector<bool> fastKind;
  auto kindOf = [&](const std::string& key) -> DeliveryKind& {
    auto it = index.find(key);
    if (it != index.end()) return c.kinds[it->second];
    std::istringstream in(key);
    DeliveryKind k;
    std::string how;
    in >> k.window >> k.message >> k.wParam >> k.lParam >> how;
    k.posted = how == "posted";
    index[key] = c.kinds.size();
    c.kinds.push_back(k);
    fastKind.push_back(false);
    return c.kinds.back();
  };
  for (const ScheduleInfo& s : info.schedules) {
    DeliveryKind& k = kindOf(s.key);
    if (k.labels.empty()) {
      k.line = s.line;
      k.period = s.delay;
    } else {
      k.labels += ", ";
    }
    k.labels += s.ident;
    k.period = std::min(k.period, s.delay);
    fastKind[index[s.key]] = s.delay < kTimerMinimumMs;
  }
  std::vector<std::vector<Millis>> te, tw;
  for (const TraceEvent& ev : e) {
    if (ev.kind == TraceEvent::Recv) kindOf(ev.key);
  }
  for (const TraceEvent& ev : w) {
    if (ev.kind == TraceEvent::Recv) kindOf(ev.key);
  }
  te.resize(c.kinds.size());
  tw.resize(c.kinds.size());
  for (const TraceEvent& ev : e) {
    if (ev.kind == TraceEvent::Recv) te[index[ev.key]].push_back(ev.time);
  }
  for (const TraceEvent& ev : w) {
    if (ev.kind == TraceEvent::Recv) tw[index[ev.key]].push_back(ev.time);
  }

  // Per kind, in order of time: two deliveries match when they lie within
  // half a period of each other (at least kOrderGapMs), the nearer of two
  // candidates first; the rest were made by one host only.
  for (std::size_t k = 0; k < c.kinds.size(); ++k) {
    DeliveryKind& kind = c.kinds[k];
    kind.emulated = te[k].size();
    kind.windows = tw[k].size();
    const long long window = std::max<long long>(kOrderGapMs, kind.period / 2);
    const auto& a = te[k];
    const auto& b = tw[k];
    auto apart = [](Millis x, Millis y) { return static_cast<long long>(x > y ? x - y : y - x); };
    std::size_t i = 0, j = 0;
    auto add = [&](MatchKind how, Millis x, Millis y) {
      Match m;
      m.kind = k;
      m.how = how;
      m.emulated = x;
      m.windows = y;
      c.matches.push_back(m);
    };
    while (i < a.size() || j < b.size()) {
      if (j == b.size() || (i < a.size() && a[i] + static_cast<Millis>(window) < b[j])) {
        add(MatchKind::OnlyEmulated, a[i++], 0);
      } else if (i == a.size() || b[j] + static_cast<Millis>(window) < a[i]) {
        add(MatchKind::OnlyWindows, 0, b[j++]);
      } else if (j + 1 < b.size() && apart(a[i], b[j + 1]) < apart(a[i], b[j]) &&
                 (i + 1 == a.size() || apart(a[i + 1], b[j + 1]) >= apart(a[i], b[j + 1]))) {
        add(MatchKind::OnlyWindows, 0, b[j++]);
      } else if (i + 1 < a.size() && apart(a[i + 1], b[j]) < apart(a[i], b[j]) &&
                 (j + 1 == b.size() || apart(a[i + 1], b[j + 1]) >= apart(a[i + 1], b[j]))) {
        add(MatchKind::OnlyEmulated, a[i++], 0);
      } else {
        const bool far = apart(a[i], b[j]) > static_cast<long long>(kOrderGapMs);
        add(far ? MatchKind::Apart : MatchKind::Matched, a[i++], b[j++]);
      }
    }
  }
  for (Match& m : c.matches) {
    ++c.count[static_cast<int>(m.how)];
    if (m.how != MatchKind::Matched) {
      m.reason = ReasonFor(fastKind[m.kind], emulated, windows, m);
    }
  }
  return c;
}

// --- The text ------------------------------------------------------------------

void WriteComparison(const Scenario& sc, const Comparison& c, const SavedRun& emulated,
                     const SavedRun& windows, std::FILE* out) {
  std::fprintf(out,
               "korvan-sim: %s: the emulated host (%llu ms in virtual time, resolution %u) "
               "against %s (%llu ms in real time on Windows)\n",
               sc.file.c_str(), static_cast<unsigned long long>(emulated.end), emulated.resolution,
               windows.file.empty() ? "this run" : windows.file.c_str(),
               static_cast<unsigned long long>(windows.end));
  char apartText[48];
  std::snprintf(apartText, sizeof apartText, "more than %lld ms apart",
                static_cast<long long>(kOrderGapMs));
  const char* const kText[] = {"", apartText, "only on the emulated host", "only on Windows"};
  for (std::size_t k = 0; k < c.kinds.size(); ++k) {
    const DeliveryKind& kind = c.kinds[k];
    std::fprintf(out, "\n%s: %s %s %s %s %s", kind.labels.empty() ? "?" : kind.labels.c_str(),
                 kind.window.c_str(), kind.message.c_str(), kind.wParam.c_str(),
                 kind.lParam.c_str(), kind.posted ? "posted" : "sent");
    if (kind.line > 0) {
      std::fprintf(out, ", every %u ms (%s:%d)", kind.period, sc.file.c_str(), kind.line);
    } else {
      std::fprintf(out, " (no schedule of the scenario makes it)");
    }
    std::fprintf(out, ": %zu on the emulated host, %zu on Windows\n", kind.emulated, kind.windows);
    std::fprintf(out, "  %8s %8s %6s\n", "emulated", "Windows", "apart");
    for (const Match& m : c.matches) {
      if (m.kind != k) continue;
      char a[24] = "-", b[24] = "-", d[24] = "";
      if (m.how != MatchKind::OnlyWindows)
        std::snprintf(a, sizeof a, "%llu", static_cast<unsigned long long>(m.emulated));
      if (m.how != MatchKind::OnlyEmulated)
        std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(m.windows));
      if (m.how == MatchKind::Matched || m.how == MatchKind::Apart) {
        std::snprintf(d, sizeof d, "%+lld",
                      static_cast<long long>(m.windows) - static_cast<long long>(m.emulated));
      }
      std::fprintf(out, "  %8s %8s %6s", a, b, d);
      if (m.how != MatchKind::Matched) {
        std::fprintf(out, "  %s: %s", kText[static_cast<int>(m.how)],
                     m.reason ? m.reason->what : "no documented reason");
        if (m.reason) std::fprintf(out, " (%s)", m.reason->where);
      }
      std::fprintf(out, "\n");
    }
  }
  const auto gap = static_cast<long long>(kOrderGapMs);
  std::fprintf(out,
               "\n%zu matched within %lld ms, %zu more than %lld ms apart, %zu only on the "
               "emulated host, %zu only on Windows\n",
               c.count[0], gap, c.count[1], gap, c.count[2], c.count[3]);
  if (c.faults.empty()) {
    std::fprintf(out,
                 "korvan-sim: the runs agree within the allowances of docs/korvan-sim.md, "
                 "\"The conformance stage\"\n");
    return;
  }
  for (const std::string& f : c.faults)
    std::fprintf(out, "korvan-sim: the runs differ: %s\n", f.c_str());
}

}  // namespace korvan::sim
