// run.cpp - one run of a scenario: the module loaded by name and bound by
// ordinal, as any client does, the scenario's windows and events on the
// emulated host, and one trace line per event.
#include "run.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <vector>

#include "korvan/client.h"
#include "platform/emu/host.h"
#include "trace.h"

namespace korvan::sim {
namespace {

using ScheduleFn = PFNSCHEDULEMESSAGE;
using DeleteFn = PFNDELETESCHEDULEDMESSAGE;
using InScheduledFn = PFNINSCHEDULEDMESSAGE;

struct Sim {
  const Scenario* sc = nullptr;
  bool spy = false;
  bool realTime = false;
  std::FILE* trace = stdout;
  std::vector<std::string>* lines = nullptr;
  std::uint64_t maxDispatches = 0;  // 0: no limit
  std::uint64_t dispatches = 0;
  bool overLimit = false;
  ScheduleFn schedule = nullptr;
  DeleteFn del = nullptr;
  InScheduledFn inScheduled = nullptr;
  std::vector<HWND> hwnds;   // per scenario window
  std::vector<int> current;  // per slot: newest instance, -1 none yet
  std::vector<int> runs;     // per slot: how often its action ran
  host::RunStatus status = host::RunStatus::Ok;
  std::size_t performed = 0;  // `at` actions
  RunRecord rec;
};

// The run in progress: the window procedures and the host's callbacks reach
// it here.
Sim g;

void Line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  std::string text(static_cast<std::size_t>(std::max(0, std::vsnprintf(nullptr, 0, fmt, ap))),
                   '\0');
  va_end(ap);
  std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  const std::string line = std::to_string(host::Now()) + " " + text;
  if (g.lines) g.lines->push_back(line);
  if (!g.trace) return;
  std::fprintf(g.trace, "%s\n", line.c_str());
  if (g.realTime) std::fflush(g.trace);
}

// Counts one dispatch (a timer callback, a procedure call or an `at`
// action); false, with the run stopped, once there are more than the limit.
bool Dispatched() {
  if (g.maxDispatches == 0 || ++g.dispatches <= g.maxDispatches) return true;
  if (!g.overLimit) {
    g.overLimit = true;
    host::Stop();
    if (g.status == host::RunStatus::Ok) g.status = host::RunStatus::Stopped;
  }
  return false;
}

// The run is over once the clock has passed its end: a procedure that was
// busy across it finishes its call, but performs nothing more.
bool Ended() { return host::Now() > g.sc->runUntil; }

HWND Resolve(const WindowRef& w) {
  return w.index >= 0 ? g.hwnds[static_cast<std::size_t>(w.index)] : static_cast<HWND>(w.raw);
}

void Perform(const Action& a, const std::string& who);

LRESULT Procedure(int w, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!Dispatched()) return 0;
  bool sent = host::InSendMessage() != FALSE;
  int inScheduled = g.inScheduled();
  const std::string& name = g.sc->windows[static_cast<std::size_t>(w)];
  Line("%s", RecvText(name, message, wParam, static_cast<std::uint32_t>(lParam), sent,
                      inScheduled != FALSE)
                 .c_str());
  RecordDelivery(g.rec, Attribute(g.rec, hwnd, message, wParam, lParam, sent), host::Now(), sent);
  for (const Reaction& r : g.sc->reactions) {
    if (g.status != host::RunStatus::Ok || Ended()) break;
    if (r.window == w && r.message == message) Perform(r.action, name);
  }
  return 0;
}

void Perform(const Action& a, const std::string& who) {
  bool inDelivery = g.inScheduled() != FALSE;
  switch (a.kind) {
    case ActionKind::Schedule: {
      auto slot = static_cast<std::size_t>(a.slot);
      HWND hwnd = Resolve(a.window);
      g.rec.instances.push_back(NewInstance(*g.sc, a, ++g.runs[slot], hwnd, host::Now()));
      int index = static_cast<int>(g.rec.instances.size() - 1);
      HSCHEDULE h = g.schedule(hwnd, a.message, a.wParam, a.lParam, a.delay, a.flags);
      g.rec.instances[static_cast<std::size_t>(index)].handle = h;
      g.current[slot] = index;
      Line("%s", ScheduleText(g.sc->slots[slot], h).c_str());
      break;
    }
    case ActionKind::Delete: {
      int cur = g.current[static_cast<std::size_t>(a.slot)];
      HSCHEDULE h = cur >= 0 ? g.rec.instances[static_cast<std::size_t>(cur)].handle : 0;
      int ok = g.del(h);
      Line("%s", DeleteText(g.sc->slots[static_cast<std::size_t>(a.slot)], ok != FALSE).c_str());
      if (ok) MarkDeleted(g.rec, cur, host::Now(), inDelivery);
      break;
    }
    case ActionKind::DeleteHandle: {
      int ok = g.del(a.value);
      Line("%s", DeleteHandleText(a.value, ok != FALSE).c_str());
      if (ok) MarkDeleted(g.rec, LiveInstanceWithHandle(g.rec, a.value), host::Now(), inDelivery);
      break;
    }
    case ActionKind::Query:
      Line("%s", QueryText(g.inScheduled() != FALSE).c_str());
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
      if (g.realTime) {
        if (g.trace) std::fflush(g.trace);
        std::fputs(BusyNotice(Host::Emulated, host::Now(), who, a.ms).c_str(), stderr);
      }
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
      // A nested loop ends at the end of the run at the latest.
      host::RunStatus st = host::RunUntil(std::min(host::Now() + a.ms, g.sc->runUntil));
      g.rec.spans[at].to = host::Now();
      if (st != host::RunStatus::Ok && g.status == host::RunStatus::Ok) g.status = st;
      break;
    }
  }
}

// --- Steps of a run --------------------------------------------------------

host::Options HostOptions(const Scenario& sc, bool realTime) {
  host::Options opt;
  opt.realTime = realTime;
  if (sc.settings.resolution) opt.resolution = *sc.settings.resolution;
  if (sc.settings.clock) opt.startTick = *sc.settings.clock;
  if (sc.settings.failAllocAfter) opt.failAllocAfter = *sc.settings.failAllocAfter;
  if (sc.settings.setTimerFails) {
    opt.setTimerFailFrom = sc.settings.setTimerFails->first;
    opt.setTimerFailUntil = sc.settings.setTimerFails->second;
  }
  if (sc.settings.maxTimers) opt.maxTimers = *sc.settings.maxTimers;
  return opt;
}

// Loads KORVAN and binds its three functions; 0 with `error` set when it
// cannot.
host::HMODULE LoadLibraryModule(std::string& error) {
  host::HMODULE hmod = host::LoadModule("KORVAN");
  if (hmod == 0) {
    error = "cannot load module KORVAN: " + host::LastError();
    return 0;
  }
  KORVANCLIENT client;
  if (!BindKorvanClient(hmod, &client, nullptr)) {
    error = "module KORVAN lacks ordinal 10, 11 or 12";
    host::FreeModule(hmod);
    return 0;
  }
  g.schedule = client.lpfnScheduleMessage;
  g.del = client.lpfnDeleteScheduledMessage;
  g.inScheduled = client.lpfnInScheduledMessage;
  return hmod;
}

void CreateWindows(const Scenario& sc) {
  for (std::size_t w = 0; w < sc.windows.size(); ++w) {
    int index = static_cast<int>(w);
    g.hwnds.push_back(host::CreateWindow(
        [index](HWND h, UINT m, WPARAM wp, LPARAM lp) { return Procedure(index, h, m, wp, lp); }));
  }
}

// The library's timer calls, into the record (and the trace with --spy).
void WatchTimerCalls() {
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
    Dispatched();
    g.rec.timer.push_back({host::Now(), TimerCall::Callback, 0, g.inScheduled() != FALSE});
    if (g.spy) Line("timer");
  };
  host::SetSpy(spy);
}

void PlanEvents(const Scenario& sc) {
  for (const Event& ev : sc.events) {
    const Action* a = &ev.action;
    host::At(ev.time, [a] {
      if (Dispatched() && g.status == host::RunStatus::Ok) {
        ++g.performed;
        Perform(*a, "");
      }
    });
  }
}

std::string StopReason() {
  if (g.overLimit) {
    return "more than " + std::to_string(g.maxDispatches) +
           " dispatches, as in a run whose trace goes on without end (--max-dispatches N raises "
           "the limit)";
  }
  // The host's own words, where it gave them, say what stopped it.
  const std::string why = host::LastError();
  switch (g.status) {
    case host::RunStatus::Stalled:
      return why.empty() ? "the run cannot advance" : why;
    case host::RunStatus::TooDeep:
      return why.empty() ? "message loops nested deeper than " + std::to_string(host::kMaxLoopDepth)
                         : why;
    default:
      return why.empty() ? "the run was stopped" : "the run was stopped: " + why;
  }
}

}  // namespace

int RunScenario(const Scenario& sc, const RunOptions& options, RunRecord& rec, std::string& error) {
  g = Sim{};
  g.sc = &sc;
  g.spy = options.spy;
  g.realTime = options.realTime;
  g.trace = options.trace;
  g.lines = options.lines;
  g.maxDispatches = options.realTime ? 0 : options.maxDispatches;
  g.current.assign(sc.slots.size(), -1);
  g.runs.assign(sc.slots.size(), 0);

  const host::Options opt = HostOptions(sc, options.realTime);
  host::Reset(opt);
  host::SetHeapSizeOverride(sc.settings.heap ? *sc.settings.heap : -1);
  const host::HMODULE hmod = LoadLibraryModule(error);
  if (hmod == 0) return kExitRun;
  CreateWindows(sc);
  g.rec.scenario = &sc;
  g.rec.realTime = options.realTime;
  g.rec.resolution = host::GetOptions().resolution;  // the host's, as it runs
  g.rec.startTick = opt.startTick;
  WatchTimerCalls();
  PlanEvents(sc);

  const host::RunStatus st = host::RunUntil(sc.runUntil);
  if (g.status == host::RunStatus::Ok) g.status = st;
  g.rec.end = host::Now();
  int status = 0;
  if (g.status != host::RunStatus::Ok) {
    g.rec.stopReason = StopReason();
    status = kExitStuck;
  } else {
    // Due by the end, yet never reached: a procedure was busy across it.
    for (const Event& ev : sc.events) g.rec.undoneActions += ev.time <= sc.runUntil ? 1 : 0;
    g.rec.undoneActions -= g.performed;
  }
  host::SetSpy({});
  if (g.trace) std::fflush(g.trace);
  host::FreeModule(hmod);
  rec = std::move(g.rec);
  g = Sim{};
  return status;
}

}  // namespace korvan::sim
