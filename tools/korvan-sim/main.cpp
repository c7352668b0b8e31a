// korvan-sim - runs a scenario of schedules, windows and events through the
// KORVAN module on the emulated host, and prints what happens when.
//
// The module is loaded by name and bound by ordinal, as any client does.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvan/client.h"
#include "platform/emu/host.h"
#include "record.h"
#include "scenario.h"

namespace korvan::sim {
namespace {

using ScheduleFn = PFNSCHEDULEMESSAGE;
using DeleteFn = PFNDELETESCHEDULEDMESSAGE;
using InScheduledFn = PFNINSCHEDULEDMESSAGE;

constexpr int kExitRun = 1;  // the run could not be set up
constexpr int kExitMalformed = 2;
constexpr int kExitStuck = 3;

struct Sim {
  const Scenario* sc = nullptr;
  bool spy = false;
  bool realTime = false;
  ScheduleFn schedule = nullptr;
  DeleteFn del = nullptr;
  InScheduledFn inScheduled = nullptr;
  std::vector<HWND> hwnds;   // per scenario window
  std::vector<int> current;  // per slot: newest instance, -1 none yet
  std::vector<int> runs;     // per slot: how often its action ran
  host::RunStatus status = host::RunStatus::Ok;
  RunRecord rec;
};

Sim g;

void Line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* fmt, ...) {
  std::printf("%" PRIu64 " ", host::Now());
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  if (g.realTime) std::fflush(stdout);
}

const char* Bool(int b) { return b ? "TRUE" : "FALSE"; }

HWND Resolve(const WindowRef& w) {
  return w.index >= 0 ? g.hwnds[static_cast<std::size_t>(w.index)] : static_cast<HWND>(w.raw);
}

void Perform(const Action& a, const std::string& who);

// Which schedule a delivery came from: the one with this message whose turn
// it was (the earliest due), live ones before deleted ones.
int Attribute(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool sent) {
  int best = -1;
  bool bestLive = false;
  Millis bestDue = 0;
  for (std::size_t i = 0; i < g.rec.instances.size(); ++i) {
    const Instance& in = g.rec.instances[i];
    if (in.handle == 0 || in.hwnd != hwnd || in.message != message || in.wParam != wParam ||
        in.lParam != lParam || ((in.flags & SCHEDULE_POST) != 0) == sent) {
      continue;
    }
    bool live = !in.deleted.has_value();
    Millis last = in.deliveries.empty() ? in.created : in.deliveries.back();
    Millis due = last + in.delay;
    if (best < 0 || (live && !bestLive) || (live == bestLive && due < bestDue)) {
      best = static_cast<int>(i);
      bestLive = live;
      bestDue = due;
    }
  }
  return best;
}

LRESULT Procedure(int w, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  bool sent = host::InSendMessage() != FALSE;
  int inScheduled = g.inScheduled();
  const std::string& name = g.sc->windows[static_cast<std::size_t>(w)];
  Line("recv %s 0x%04X 0x%04X 0x%08" PRIX32 " %s %s", name.c_str(), static_cast<unsigned>(message),
       static_cast<unsigned>(wParam), static_cast<std::uint32_t>(lParam), sent ? "sent" : "posted",
       Bool(inScheduled));
  int who = Attribute(hwnd, message, wParam, lParam, sent);
  if (who >= 0) {
    Instance& in = g.rec.instances[static_cast<std::size_t>(who)];
    in.deliveries.push_back(host::Now());
    in.sent.push_back(sent);
  } else {
    ++g.rec.unmatched;
  }
  for (const Reaction& r : g.sc->reactions) {
    if (g.status != host::RunStatus::Ok) break;
    if (r.window == w && r.message == message) Perform(r.action, name);
  }
  return 0;
}

void MarkDeleted(int instance, bool inDelivery) {
  if (instance < 0) return;
  Instance& in = g.rec.instances[static_cast<std::size_t>(instance)];
  if (!in.deleted) {
    in.deleted = host::Now();
    in.deletedInDelivery = inDelivery;
  }
}

void Perform(const Action& a, const std::string& who) {
  bool inDelivery = g.inScheduled() != FALSE;
  switch (a.kind) {
    case ActionKind::Schedule: {
      auto slot = static_cast<std::size_t>(a.slot);
      HWND hwnd = Resolve(a.window);
      Instance in;
      in.slot = a.slot;
      in.run = ++g.runs[slot];
      in.label = g.sc->slots[slot] + (in.run > 1 ? "#" + std::to_string(in.run) : "");
      in.window = a.window.text;
      in.hwnd = static_cast<std::uint16_t>(hwnd);
      in.message = a.message;
      in.wParam = a.wParam;
      in.lParam = a.lParam;
      in.delay = a.delay;
      in.flags = a.flags;
      in.created = host::Now();
      g.rec.instances.push_back(in);
      int index = static_cast<int>(g.rec.instances.size() - 1);
      HSCHEDULE h = g.schedule(hwnd, a.message, a.wParam, a.lParam, a.delay, a.flags);
      g.rec.instances[static_cast<std::size_t>(index)].handle = h;
      g.current[slot] = index;
      const std::string& id = g.sc->slots[slot];
      if (h != 0) {
        Line("schedule %s -> 0x%04X", id.c_str(), static_cast<unsigned>(h));
      } else {
        Line("schedule %s -> 0", id.c_str());
      }
      break;
    }
    case ActionKind::Delete: {
      int cur = g.current[static_cast<std::size_t>(a.slot)];
      HSCHEDULE h = cur >= 0 ? g.rec.instances[static_cast<std::size_t>(cur)].handle : 0;
      int ok = g.del(h);
      Line("delete %s -> %s", g.sc->slots[static_cast<std::size_t>(a.slot)].c_str(), Bool(ok));
      if (ok) MarkDeleted(cur, inDelivery);
      break;
    }
    case ActionKind::DeleteHandle: {
      int ok = g.del(a.value);
      Line("delete-handle 0x%04X -> %s", static_cast<unsigned>(a.value), Bool(ok));
      if (ok) {
        for (std::size_t i = g.rec.instances.size(); i-- > 0;) {
          const Instance& in = g.rec.instances[i];
          if (in.handle == a.value && !in.deleted) {
            MarkDeleted(static_cast<int>(i), inDelivery);
            break;
          }
        }
      }
      break;
    }
    case ActionKind::Query:
      Line("query -> %s", Bool(g.inScheduled()));
      break;
    case ActionKind::Destroy:
      host::DestroyWindow(Resolve(a.window));
      Line("destroy %s", a.window.text.c_str());
      g.rec.notes.push_back({host::Now(), "destroy " + a.window.text});
      break;
    case ActionKind::Busy: {
      Span s;
      s.kind = Span::Busy;
      s.from = host::Now();
      s.depth = host::LoopDepth();
      s.window = who;
      host::Busy(a.ms);
      s.to = host::Now();
      g.rec.spans.push_back(s);
      break;
    }
    case ActionKind::Pump: {
      Span s;
      s.kind = Span::Pump;
      s.from = host::Now();
      s.depth = host::LoopDepth() + 1;
      s.window = who;
      std::size_t at = g.rec.spans.size();
      g.rec.spans.push_back(s);
      host::RunStatus st = host::RunFor(a.ms);
      g.rec.spans[at].to = host::Now();
      if (st != host::RunStatus::Ok && g.status == host::RunStatus::Ok) g.status = st;
      break;
    }
  }
}

int Usage(std::FILE* out) {
  std::fputs(
      "usage: korvan-sim [options] SCENARIO\n"
      "  --spy                 trace the library's timer calls too\n"
      "  --realtime            run on the real clock, printing each line as it happens\n"
      "  --svg FILE            write the timeline picture to FILE\n"
      "  --no-summary          leave out the summary on standard error\n"
      "settings, overriding the scenario's:\n"
      "  --resolution R  --clock N  --heap N  --fail-alloc-after N\n"
      "  --settimer-fails A B  --max-timers N  --window NAME  --on 'NAME MSG ACTION...'\n",
      out);
  return out == stdout ? 0 : kExitMalformed;
}

[[noreturn]] void Die(int status, const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "korvan-sim: %s\n", text.c_str());
  std::exit(status);
}

int Main(int argc, char** argv) {
  std::string file;
  std::string svg;
  bool summary = true;
  std::vector<OptionLine> settings;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(stdout);
    if (arg == "--spy") {
      g.spy = true;
    } else if (arg == "--realtime") {
      g.realTime = true;
    } else if (arg == "--no-summary") {
      summary = false;
    } else if (arg == "--svg") {
      if (i + 1 >= argc) Die(kExitMalformed, "--svg: missing FILE");
      svg = argv[++i];
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string name = arg.substr(2);
      int n = SettingArity(name);
      if (n < 0) Die(kExitMalformed, "unknown option '" + arg + "' (try --help)");
      std::string text = name;
      for (int k = 0; k < n; ++k) {
        if (i + 1 >= argc) Die(kExitMalformed, arg + ": missing value");
        text += " ";
        text += argv[++i];
      }
      settings.push_back({arg, text});
    } else if (arg.size() > 1 && arg[0] == '-') {
      Die(kExitMalformed, "unknown option '" + arg + "' (try --help)");
    } else if (file.empty()) {
      file = arg;
    } else {
      Die(kExitMalformed, "one scenario at a time ('" + file + "' and '" + arg + "')");
    }
  }
  if (file.empty()) return Usage(stderr);

  std::ifstream in(file, std::ios::binary);
  if (!in) Die(kExitMalformed, file + ": cannot open: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();

  Scenario sc;
  try {
    sc = ParseScenario(file, text.str(), settings);
  } catch (const ParseError& e) {
    Die(kExitMalformed, e.where + ": " + e.what());
  }
  // Opened before the run, so that a long run is not wasted on a picture
  // that cannot be written.
  std::ofstream svgOut;
  if (!svg.empty()) {
    svgOut.open(svg, std::ios::binary);
    if (!svgOut) Die(kExitRun, svg + ": cannot write the timeline: " + std::strerror(errno));
  }
  g.sc = &sc;
  g.current.assign(sc.slots.size(), -1);
  g.runs.assign(sc.slots.size(), 0);

  host::Options opt;
  opt.realTime = g.realTime;
  if (sc.settings.resolution) opt.resolution = *sc.settings.resolution;
  if (sc.settings.clock) opt.startTick = *sc.settings.clock;
  if (sc.settings.failAllocAfter) opt.failAllocAfter = *sc.settings.failAllocAfter;
  if (sc.settings.setTimerFails) {
    opt.setTimerFailFrom = sc.settings.setTimerFails->first;
    opt.setTimerFailUntil = sc.settings.setTimerFails->second;
  }
  if (sc.settings.maxTimers) opt.maxTimers = *sc.settings.maxTimers;
  host::Reset(opt);
  host::SetHeapSizeOverride(sc.settings.heap ? *sc.settings.heap : -1);

  host::HMODULE hmod = host::LoadModule("KORVAN");
  if (hmod == 0) Die(kExitRun, "cannot load module KORVAN: " + host::LastError());
  KORVANCLIENT client;
  if (!BindKorvanClient(hmod, &client, nullptr)) {
    Die(kExitRun, "module KORVAN lacks ordinal 10, 11 or 12");
  }
  g.schedule = client.lpfnScheduleMessage;
  g.del = client.lpfnDeleteScheduledMessage;
  g.inScheduled = client.lpfnInScheduledMessage;

  for (std::size_t w = 0; w < sc.windows.size(); ++w) {
    int index = static_cast<int>(w);
    g.hwnds.push_back(host::CreateWindow(
        [index](HWND h, UINT m, WPARAM wp, LPARAM lp) { return Procedure(index, h, m, wp, lp); }));
  }

  RunRecord& rec = g.rec;
  rec.scenario = &sc;
  rec.realTime = g.realTime;
  rec.resolution = opt.resolution;
  rec.startTick = opt.startTick;

  host::Spy spy;
  spy.setTimer = [](WORD interval, WORD result) {
    g.rec.timer.push_back(
        {host::Now(), result ? TimerCall::Armed : TimerCall::ArmFailed, interval, false});
    if (g.spy) Line("SetTimer %u -> %s", static_cast<unsigned>(interval), result ? "ok" : "0");
  };
  spy.killTimer = [](WORD) {
    g.rec.timer.push_back({host::Now(), TimerCall::Killed, 0, false});
    if (g.spy) Line("KillTimer");
  };
  spy.timerCallback = [](TIMERPROC, WORD) {
    g.rec.timer.push_back({host::Now(), TimerCall::Callback, 0, g.inScheduled() != FALSE});
    if (g.spy) Line("timer");
  };
  host::SetSpy(spy);

  for (const Event& ev : sc.events) {
    const Action* a = &ev.action;
    host::At(ev.time, [a] {
      if (g.status == host::RunStatus::Ok) Perform(*a, "");
    });
  }

  host::RunStatus st = host::RunUntil(sc.runUntil);
  if (g.status == host::RunStatus::Ok) g.status = st;
  rec.end = host::Now();
  int status = 0;
  if (g.status != host::RunStatus::Ok) {
    std::string why = host::LastError();
    switch (g.status) {
      case host::RunStatus::Stalled:
        rec.stopReason = "the run cannot advance";
        break;
      case host::RunStatus::TooDeep:
        rec.stopReason = "message loops nested deeper than " + std::to_string(host::kMaxLoopDepth);
        break;
      default:
        rec.stopReason = "the run was stopped";
        break;
    }
    if (!why.empty()) rec.stopReason += ": " + why;
    status = kExitStuck;
  }
  host::SetSpy({});
  std::fflush(stdout);

  std::string svgError;
  if (svgOut.is_open()) {
    std::ofstream& out = svgOut;
    WriteSvg(rec, out);
    out.close();
    if (!out) svgError = svg + ": cannot write the timeline: " + std::strerror(errno);
  }
  if (summary) WriteSummary(rec, stderr);
  if (!svgError.empty()) {
    std::fprintf(stderr, "korvan-sim: %s\n", svgError.c_str());
    if (status == 0) status = kExitRun;
  }
  if (status == kExitStuck) {
    std::fprintf(stderr, "korvan-sim: %s: stopped at %" PRIu64 " ms: %s\n", file.c_str(), rec.end,
                 rec.stopReason.c_str());
  }
  host::FreeModule(hmod);
  return status;
}

}  // namespace
}  // namespace korvan::sim

int main(int argc, char** argv) { return korvan::sim::Main(argc, argv); }
