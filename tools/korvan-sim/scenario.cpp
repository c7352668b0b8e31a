// scenario.cpp - the scenario parser. Everything is checked here, so that a
// malformed scenario is refused before anything runs.
#include "scenario.h"

#include <cstdint>
#include <limits>
#include <map>
#include <sstream>

namespace korvan::sim {
namespace {

// The largest time or duration a scenario may give, 4294967295 milliseconds or about 49.7 days.
constexpr Millis kMaxTime = 0xFFFFFFFFu;

std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string tok;
  while (in >> tok) out.push_back(tok);
  return out;
}

// Reads decimal, or hex after 0x or 0X, and returns false only for text that is no number. A value
// too big for 64 bits still counts as one and comes back as the maximum, so callers can report it
// as out of range. A bare '0x' fails, because the x is then read as a decimal digit.
bool ParseUnsigned(const std::string& s, std::uint64_t& out) {
  std::size_t i = 0;
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= s.size()) return false;
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    unsigned d;
    char c = s[i];
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tests before multiplying whether v * base + d would pass the maximum. The flag stays set,
    // since `v` wraps from then on and could look small again.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  out = overflow ? std::numeric_limits<std::uint64_t>::max() : v;
  return true;
}

// Looks at the first character only, so '12abc' counts as numeric and is then refused by the
// number parser instead of being looked up as a name.
bool LooksNumeric(const std::string& s) { return !s.empty() && (s[0] >= '0' && s[0] <= '9'); }

std::string Hex(std::uint64_t v) {
  std::ostringstream o;
  o << "0x" << std::uppercase << std::hex << v;
  return o.str();
}

// Fills the Scenario it is given by reference. FileLine must see the lines in order, then Option
// the command line's settings, then Finish. Names are resolved as they are met, except the IDs of
// deletes, which wait for Finish. Errors are thrown with the place held in where_, so that must be
// set before anything is parsed.
class Parser {
 public:
  explicit Parser(Scenario& sc) : sc_(sc) {}

  void FileLine(int lineNo, const std::string& raw) {
    where_ = sc_.file + ":" + std::to_string(lineNo);
    line_ = lineNo;
    // Without a '#', find gives npos and substr keeps the whole line.
    std::string text = raw.substr(0, raw.find('#'));
    std::vector<std::string> t = Tokens(text);
    if (t.empty()) return;
    // Set only for lines with content, so that a missing 'run' is reported at the last of them and
    // not at trailing blanks or comments.
    lastLine_ = lineNo;
    const std::string& d = t[0];
    if (sawRun_) Fail("'" + d + "' after 'run': 'run' must be the last line");
    if (d == "at") {
      sawAt_ = true;
      // Three words guarantee that ParseAction has a first word to read at index 2.
      if (t.size() < 3) Fail("'at' needs a time and an action");
      Event ev;
      ev.time = Time(t[1], "time");
      ev.action = ParseAction(t, 2);
      sc_.events.push_back(ev);
      return;
    }
    if (d == "run") {
      Arity(t, 2, "run T");
      sc_.runUntil = Time(t[1], "time");
      sawRun_ = true;
      return;
    }
    // Only the sign matters here; Setting checks the argument counts itself.
    if (SettingArity(d) >= 0) {
      if (sawAt_) Fail("setting '" + d + "' after an 'at': settings come first");
      Setting(t, false);
      return;
    }
    Fail("unknown directive '" + d + "'");
  }

  void Option(const OptionLine& o) {
    where_ = o.where;
    line_ = 0;
    std::vector<std::string> t = Tokens(o.text);
    if (t.empty() || SettingArity(t[0]) < 0) Fail("not a setting");
    Setting(t, true);
  }

  void Finish(int lines) {
    if (!sawRun_) {
      where_ = sc_.file + ":" + std::to_string(lastLine_ > 0 ? lastLine_ : (lines > 0 ? lines : 1));
      Fail("missing 'run T' at the end");
    }
    // Done last because a delete may stand before the schedule action that names its ID, for
    // instance in a reaction, where settings precede every 'at'.
    for (Reaction& r : sc_.reactions) Resolve(r.action);
    for (Event& e : sc_.events) Resolve(e.action);
  }

 private:
  // Being noreturn, it lets Window and Thread end in a call to it without a return value.
  [[noreturn]] void Fail(const std::string& what) { throw ParseError(where_, what); }

  void Arity(const std::vector<std::string>& t, std::size_t n, const std::string& usage) {
    if (t.size() < n) Fail("missing argument: expected '" + usage + "'");
    if (t.size() > n) Fail("too many arguments: expected '" + usage + "'");
  }

  // Parses and checks against lo and hi, both included. The message shows a limit above 0xFFFF in
  // hex, so a word's range reads '0 to 65535' and a time's '0 to 0xFFFFFFFF'.
  std::uint64_t Number(const std::string& s, const std::string& what, std::uint64_t lo,
                       std::uint64_t hi) {
    std::uint64_t v;
    const std::string range = " out of range (" + std::to_string(lo) + " to " +
                              (hi > 0xFFFF ? Hex(hi) : std::to_string(hi)) + ")";
    if (!ParseUnsigned(s, v)) {
      // A negative number is a number, below every range here.
      if (s.size() > 1 && s[0] == '-' && ParseUnsigned(s.substr(1), v)) {
        // '-0' is plain zero and is accepted where zero is.
        if (v == 0 && lo == 0) return 0;
        Fail(what + " " + s + range);
      }
      Fail(what + " '" + s + "' is not a number");
    }
    if (v < lo || v > hi) Fail(what + " " + s + range);
    return v;
  }

  Millis Time(const std::string& s, const std::string& what) {
    return Number(s, what, 0, kMaxTime);
  }

  std::uint16_t Word(const std::string& s, const std::string& what) {
    return static_cast<std::uint16_t>(Number(s, what, 0, 0xFFFF));
  }

  // Either a 32-bit pattern (0 to 0xFFFFFFFF) or a negative decimal.
  std::int32_t Long(const std::string& s, const std::string& what) {
    if (!s.empty() && s[0] == '-') {
      // The magnitude is read without a limit of its own, so that the message below can give the
      // signed range. 0x80000000 is allowed, being the magnitude of -2147483648.
      std::uint64_t v = Number(s.substr(1), what, 0, std::numeric_limits<std::uint64_t>::max());
      if (v > 0x80000000u) Fail(what + " " + s + " out of range (-2147483648 to 0xFFFFFFFF)");
      return static_cast<std::int32_t>(-static_cast<std::int64_t>(v));
    }
    std::uint64_t v;
    if (!ParseUnsigned(s, v)) Fail(what + " '" + s + "' is not a number");
    if (v > 0xFFFFFFFFu) Fail(what + " " + s + " out of range (-2147483648 to 0xFFFFFFFF)");
    // Goes through 32 bits unsigned to keep the pattern: 0xFFFFFFFF becomes -1, and 0x80000000
    // becomes -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  }

  // Returns the index into sc_.windows. It finds only windows defined so far, so a 'window' line
  // must come before the 'on' that uses it.
  int Window(const std::string& name) {
    for (std::size_t i = 0; i < sc_.windows.size(); ++i) {
      if (sc_.windows[i] == name) return static_cast<int>(i);
    }
    Fail("unknown window '" + name + "'");
  }

  // A number is taken as a raw 16-bit value and need not match a defined window; anything else
  // must be a known name. Name refuses window names that start with a digit, which keeps the two
  // apart.
  WindowRef WindowArg(const std::string& s) {
    WindowRef w;
    w.text = s;
    if (LooksNumeric(s)) {
      w.raw = Word(s, "window");
    } else {
      w.index = Window(s);
    }
    return w;
  }

  // Handles the settings with their own shapes first and returns; the rest share the form of a
  // keyword and one value. Settings that only the emulated host honours are noted in emulatedOnly,
  // and those that need threads in threadLines, each with its place. RequireHost judges them
  // later, so parsing does not depend on the host.
  void Setting(const std::vector<std::string>& t, bool fromOption) {
    const std::string& d = t[0];
    Settings& st = sc_.settings;
    if (d == "on") {
      if (t.size() < 4) Fail("missing argument: expected 'on NAME MSG ACTION...'");
      Reaction r;
      r.window = Window(t[1]);
      r.message = Word(t[2], "message");
      r.action = ParseAction(t, 3);
      sc_.reactions.push_back(r);
      return;
    }
    if (d == "settimer-fails") {
      Arity(t, 3, "settimer-fails A B");
      Millis a = Time(t[1], "time");
      Millis b = Time(t[2], "time");
      // Equal times pass; only a reversed interval is refused.
      if (a > b) Fail("settimer-fails: start " + t[1] + " is after end " + t[2]);
      st.setTimerFails = {a, b};
      sc_.emulatedOnly.push_back({where_, d});
      return;
    }
    if (d == "window" && t.size() == 4 && t[2] == "on") {
      DefineWindow(t[1], Thread(t[3]), fromOption);
      sc_.threadLines.push_back({where_, "window " + t[1] + " on " + t[3]});
      return;
    }
    Arity(t, 2, d + (d == "window" ? " NAME" : d == "thread" ? " NAME" : " N"));
    const std::string& v = t[1];
    // `resolution 1` states what KORVAN.DLL does anyway: its due times fall
    // on its clock's whole milliseconds.
    const bool dllDoesAnyway = d == "resolution" && Number(v, "resolution", 0, 0xFFFF) == 1;
    // A setting given again (on the command line, say) replaces the one
    // before: only the value in force decides which hosts can run it.
    if (d != "window" && d != "thread") {
      // Runs backwards so that erasing an entry does not shift those still to be visited. For
      // example, 'resolution 55' in the file adds an entry, and 'resolution 1' as an option
      // removes it and adds none, so the scenario can run on Windows.
      for (std::size_t i = sc_.emulatedOnly.size(); i-- > 0;) {
        if (sc_.emulatedOnly[i].what == d)
          sc_.emulatedOnly.erase(sc_.emulatedOnly.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (!dllDoesAnyway) sc_.emulatedOnly.push_back({where_, d});
    }
    if (d == "window") {
      DefineWindow(v, -1, fromOption);
    } else if (d == "thread") {
      Name("thread", v);
      for (const std::string& th : sc_.threads) {
        if (th == v) Fail("thread '" + v + "' is already defined");
      }
      sc_.threads.push_back(v);
      sc_.threadLines.push_back({where_, "thread " + v});
    } else if (d == "resolution") {
      st.resolution = static_cast<unsigned>(Number(v, "resolution", 0, 0xFFFF));
    } else if (d == "clock") {
      st.clock = static_cast<std::uint32_t>(Number(v, "clock", 0, 0xFFFFFFFFu));
    } else if (d == "heap") {
      st.heap = static_cast<long>(Number(v, "heap", 0, 0xFFFF));
    } else if (d == "fail-alloc-after") {
      // The limit 0x7FFFFFFF is the largest value that fits a 32-bit long, which is what long is
      // on Windows.
      st.failAllocAfter = static_cast<long>(Number(v, "fail-alloc-after", 0, 0x7FFFFFFF));
    } else if (d == "max-timers") {
      st.maxTimers = static_cast<unsigned>(Number(v, "max-timers", 0, 0xFFFF));
    }
  }

  void Name(const std::string& kind, const std::string& v) {
    // Names starting with a digit or '-' are refused because WindowArg would read the first kind
    // as a number. v[0] exists, as tokens are never empty.
    if (LooksNumeric(v) || v[0] == '-')
      Fail(kind + " name '" + v + "' must not start like a number");
  }

  // `window NAME`, on the main thread (-1) or on one of the scenario's.
  void DefineWindow(const std::string& v, int thread, bool fromOption) {
    Name("window", v);
    for (const std::string& w : sc_.windows) {
      if (w == v) {
        // An option may name a window that the file already has; the first definition then stays.
        // Inside the file a repeat is an error.
        if (fromOption) return;
        Fail("window '" + v + "' is already defined");
      }
    }
    // The two vectors run in parallel: windowThread[i] is the thread of windows[i], so they must
    // grow together.
    sc_.windows.push_back(v);
    sc_.windowThread.push_back(thread);
  }

  int Thread(const std::string& name) {
    for (std::size_t i = 0; i < sc_.threads.size(); ++i) {
      if (sc_.threads[i] == name) return static_cast<int>(i);
    }
    Fail("unknown thread '" + name + "'");
  }

  // Parses the words from `from` on, for both 'at' and 'on'. The caller makes sure there is at
  // least one, as t[0] is read unchecked. Each branch checks the count through Arity before it
  // reads its arguments.
  Action ParseAction(const std::vector<std::string>& all, std::size_t from) {
    std::vector<std::string> t(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    Action a;
    a.line = line_;
    const std::string& k = t[0];
    if (k == "schedule") {
      Arity(t, 8, "schedule ID WIN MSG WPARAM LPARAM DELAY FLAGS");
      a.kind = ActionKind::Schedule;
      // An ID may belong to one schedule action in the whole scenario, reactions included. The
      // place of the first is kept for this message.
      auto seen = scheduled_.find(t[1]);
      if (seen != scheduled_.end()) {
        Fail("schedule ID '" + t[1] + "' is already used (" + seen->second + ")");
      }
      scheduled_[t[1]] = where_;
      a.slot = Slot(t[1]);
      a.window = WindowArg(t[2]);
      a.message = Word(t[3], "message");
      a.wParam = Word(t[4], "wParam");
      a.lParam = Long(t[5], "lParam");
      a.delay = Word(t[6], "delay");
      if (t[7] == "post") {
        // The words stand for the numbers 1 and 0; a number is passed on as given, up to 0xFFFF,
        // so a scenario can try other flags.
        a.flags = 1;
      } else if (t[7] == "send") {
        a.flags = 0;
      } else if (LooksNumeric(t[7])) {
        a.flags = Word(t[7], "flags");
      } else {
        Fail("flags '" + t[7] + "' must be post, send or a number");
      }
    } else if (k == "delete") {
      Arity(t, 2, "delete ID");
      a.kind = ActionKind::Delete;
      a.slot = Slot(t[1]);
      // emplace leaves an existing entry alone, so an unknown ID is reported at the first delete
      // that names it.
      deleteWhere_.emplace(a.slot, where_);
    } else if (k == "delete-handle") {
      Arity(t, 2, "delete-handle VALUE");
      a.kind = ActionKind::DeleteHandle;
      a.value = Word(t[1], "handle");
    } else if (k == "query") {
      Arity(t, 1, "query");
      a.kind = ActionKind::Query;
    } else if (k == "destroy") {
      Arity(t, 2, "destroy WIN");
      a.kind = ActionKind::Destroy;
      a.window = WindowArg(t[1]);
    } else if (k == "busy" || k == "pump") {
      Arity(t, 2, k + " MS");
      a.kind = k == "busy" ? ActionKind::Busy : ActionKind::Pump;
      a.ms = Time(t[1], "duration");
    } else {
      Fail("unknown action '" + k + "'");
    }
    return a;
  }

  // Finds or adds the ID, so a delete read before its schedule action creates the slot that the
  // schedule then shares. Slots keep their index, since none is ever removed here.
  int Slot(const std::string& id) {
    for (std::size_t i = 0; i < sc_.slots.size(); ++i) {
      if (sc_.slots[i] == id) return static_cast<int>(i);
    }
    sc_.slots.push_back(id);
    return static_cast<int>(sc_.slots.size() - 1);
  }

  // A delete must name an ID that some schedule action names.
  void Resolve(const Action& a) {
    if (a.kind != ActionKind::Delete) return;
    const std::string& id = sc_.slots[static_cast<std::size_t>(a.slot)];
    if (scheduled_.count(id) == 0) {
      // Finish has no current line, so the place of the error is restored before Fail uses it.
      where_ = deleteWhere_[a.slot];
      Fail("unknown schedule ID '" + id + "': no schedule action names it");
    }
  }

  Scenario& sc_;
  std::string where_;
  int line_ = 0;
  int lastLine_ = 0;
  bool sawAt_ = false;
  bool sawRun_ = false;
  std::map<std::string, std::string> scheduled_;  // ID -> where
  std::map<int, std::string> deleteWhere_;        // slot -> first delete naming it
};

}  // namespace

// A result of -1 means that the name is no setting. FileLine and Option use this to tell settings
// from other words, so a new setting must be added here as well as in Parser::Setting.
int SettingArity(const std::string& name) {
  if (name == "resolution" || name == "clock" || name == "heap" || name == "fail-alloc-after" ||
      name == "max-timers" || name == "window" || name == "thread" || name == "on") {
    return 1;
  }
  if (name == "settimer-fails") return 2;
  return -1;
}

namespace {

std::string WhyDllCannot(const std::string& setting) {
  if (setting == "resolution")
    return "its due times fall on whole milliseconds, as at resolution 1";
  if (setting == "clock") return "its clock is the system's, which nobody sets";
  if (setting == "heap") return "its heap is sized when it is built";
  // Reached by fail-alloc-after, max-timers and settimer-fails, the other settings that Parser
  // puts in emulatedOnly.
  return "its LocalAlloc and SetTimer are its own host's, which no client reaches";
}

}  // namespace

// Throws at the first entry that the host cannot run and returns quietly otherwise. Kept apart
// from parsing, so one parsed scenario can be checked against either host.
void RequireHost(const Scenario& sc, Host host) {
  if (host == Host::Emulated && !sc.threadLines.empty()) {
    const HostLine& l = sc.threadLines.front();
    throw ParseError(l.where,
                     "'" + l.what + "': the emulated host has one thread (threads run on Windows)");
  }
  if (host == Host::Windows && !sc.emulatedOnly.empty()) {
    const HostLine& l = sc.emulatedOnly.front();
    throw ParseError(l.where, "setting '" + l.what +
                                  "' is the emulated host's: KORVAN.DLL cannot honour it (" +
                                  WhyDllCannot(l.what) +
                                  "); leave it out here, or run the scenario with korvan-sim "
                                  "on the emulated host");
  }
}

// Options come after the file, so a single-valued setting given on the command line replaces the
// file's. Finish comes last, since an option may add reactions whose deletes need checking too.
Scenario ParseScenario(const std::string& file, const std::string& text,
                       const std::vector<OptionLine>& options) {
  Scenario sc;
  sc.file = file;
  Parser p(sc);
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    p.FileLine(n, line);
  }
  for (const OptionLine& o : options) p.Option(o);
  p.Finish(n);
  return sc;
}

}  // namespace korvan::sim
