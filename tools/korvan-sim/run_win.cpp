// run_win.cpp - one run of a scenario against KORVAN.DLL in real time: the
// DLL loaded by name and bound by ordinal, as any client does; every window
// a message-only window on its own thread, whose procedure records what it
// receives and performs its reactions; one trace line per event, with the
// time as measured.
#include <windows.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "korvan/client.h"
#include "run.h"
#include "trace.h"

namespace korvan::sim {
namespace {

// Message loops nested deeper than this stop the run, as on the emulated
// host.
constexpr unsigned kMaxLoopDepth = 64;
// How long the main thread waits for the scenario's threads to have made
// their windows, and for them to end after the run.
constexpr DWORD kThreadWaitMs = 10000;
// Wine sometimes refuses a message-only window (error 0) while many
// processes start at once; a window is asked for this often.
constexpr int kCreateTries = 20;
// `destroy` of a window of another thread is sent to it with this bound.
constexpr UINT kDestroySendMs = 2000;
// wParam of the runner's own destroy message, so that a scheduled message
// of the same number is not taken for it.
constexpr WPARAM kDestroyMark = 0x4B53494DU;

struct ScenarioThread {
  int index = -1;  // into Scenario::threads
  HANDLE handle = nullptr;
  HANDLE ready = nullptr;  // set once its windows exist
  bool failed = false;
};

struct Sim {
  const Scenario* sc = nullptr;
  std::FILE* trace = stdout;
  std::vector<std::string>* lines = nullptr;
  KORVANCLIENT client{};
  LARGE_INTEGER frequency{}, start{};
  HANDLE go = nullptr;  // set when the clock has started
  UINT destroyMessage = 0;
  std::vector<bool> recorded;  // per message number: one that a schedule action names
  std::vector<HWND> hwnds;     // per scenario window
  std::vector<DWORD> owner;    // per scenario window: the thread that made it
  std::vector<ScenarioThread> threads;
  std::vector<std::size_t> events;  // `at` events in the order they run
  std::size_t nextEvent = 0;        // main thread only
  // Guards the trace, the record and the fields below.
  std::mutex lock;
  std::vector<int> current;  // per slot: newest instance, -1 none yet
  std::vector<int> runs;     // per slot: how often its action ran
  bool tooDeep = false;
  RunRecord rec;
};

Sim g;

thread_local bool tMainThread = false;
thread_local unsigned tDepth = 0;
// The posted message this thread's loop is dispatching; a procedure entered
// for anything else was sent its message.
thread_local const MSG* tDispatching = nullptr;
// How many sent deliveries this thread's procedures are inside. The
// library's flag (InScheduledMessage) is one for every thread, and on
// Windows stays TRUE until the library's thread has taken the answer; what
// the summary calls a delete "in a delivery" is one made by a procedure that
// a sent delivery runs, as on the emulated host.
thread_local unsigned tInSentDelivery = 0;

double NowExact() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart - g.start.QuadPart) * 1000.0 /
         static_cast<double>(g.frequency.QuadPart);
}

Millis Now() { return static_cast<Millis>(NowExact()); }

bool Ended() { return Now() > g.sc->runUntil; }

bool Stopped() {
  std::lock_guard<std::mutex> hold(g.lock);
  return g.tooDeep;
}

// One trace line, unless the run is over; call with the lock held.
void Line(Millis now, const std::string& text) {
  if (now > g.sc->runUntil) return;
  if (g.lines) g.lines->push_back(std::to_string(now) + " " + text);
  if (!g.trace) return;
  std::fprintf(g.trace, "%" PRIu64 " %s\n", now, text.c_str());
  std::fflush(g.trace);
}

HWND Resolve(const WindowRef& w) {
  return w.index >= 0 ? g.hwnds[static_cast<std::size_t>(w.index)]
                      : reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w.raw));
}

void Perform(const Action& a, const std::string& who);
bool Loop(Millis until);

void HoldThread(Millis ms) {
  const double until = NowExact() + static_cast<double>(ms);
  for (double now = NowExact(); now < until; now = NowExact()) {
    Sleep(static_cast<DWORD>(std::max(1.0, until - now)));
  }
}

int WindowIndex(HWND hwnd) { return static_cast<int>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) - 1; }

LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const MSG* posted = tDispatching;
  tDispatching = nullptr;
  if (message == g.destroyMessage && wParam == kDestroyMark) {
    DestroyWindow(hwnd);
    return 1;
  }
  const int w = WindowIndex(hwnd);
  if (w < 0 || message > 0xFFFF || !g.recorded[message]) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  const bool sent = posted == nullptr || posted->hwnd != hwnd || posted->message != message ||
                    posted->wParam != wParam || posted->lParam != lParam;
  const bool inScheduled = g.client.lpfnInScheduledMessage() != 0;
  const std::string& name = g.sc->windows[static_cast<std::size_t>(w)];
  {
    std::lock_guard<std::mutex> hold(g.lock);
    const Millis now = Now();
    if (now > g.sc->runUntil || g.tooDeep) return 0;
    Line(now, RecvText(name, message, static_cast<unsigned>(wParam),
                       static_cast<std::uint32_t>(lParam), sent, inScheduled));
    const int who =
        Attribute(g.rec, reinterpret_cast<std::uintptr_t>(hwnd), message,
                  static_cast<unsigned>(wParam), static_cast<std::int32_t>(lParam), sent);
    RecordDelivery(g.rec, who, now, sent);
  }
  if (sent) ++tInSentDelivery;
  for (const Reaction& r : g.sc->reactions) {
    if (Ended() || Stopped()) break;
    if (r.window == w && r.message == message) Perform(r.action, name);
  }
  if (sent) --tInSentDelivery;
  return 0;
}

void Schedule(const Action& a) {
  const auto slot = static_cast<std::size_t>(a.slot);
  const HWND hwnd = Resolve(a.window);
  std::size_t index;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.rec.instances.push_back(
        NewInstance(*g.sc, a, ++g.runs[slot], reinterpret_cast<std::uintptr_t>(hwnd), Now()));
    index = g.rec.instances.size() - 1;
  }
  const HSCHEDULE h =
      g.client.lpfnScheduleMessage(hwnd, a.message, a.wParam, a.lParam, a.delay, a.flags);
  std::lock_guard<std::mutex> hold(g.lock);
  g.rec.instances[index].handle = h;
  g.current[slot] = static_cast<int>(index);
  Line(Now(), ScheduleText(g.sc->slots[slot], h));
}

void Delete(const Action& a, bool inDelivery) {
  int cur;
  HSCHEDULE h = 0;
  {
    std::lock_guard<std::mutex> hold(g.lock);
    cur = g.current[static_cast<std::size_t>(a.slot)];
    if (cur >= 0) h = g.rec.instances[static_cast<std::size_t>(cur)].handle;
  }
  const bool ok = g.client.lpfnDeleteScheduledMessage(h) != 0;
  std::lock_guard<std::mutex> hold(g.lock);
  const Millis now = Now();
  Line(now, DeleteText(g.sc->slots[static_cast<std::size_t>(a.slot)], ok));
  if (ok) MarkDeleted(g.rec, cur, now, inDelivery);
}

void Destroy(const WindowRef& w) {
  const HWND hwnd = Resolve(w);
  if (w.index >= 0 && g.owner[static_cast<std::size_t>(w.index)] != GetCurrentThreadId()) {
    // A window is destroyed by its own thread.
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(hwnd, g.destroyMessage, kDestroyMark, 0, SMTO_NORMAL, kDestroySendMs,
                        &answer);
  } else {
    DestroyWindow(hwnd);
  }
  std::lock_guard<std::mutex> hold(g.lock);
  const Millis now = Now();
  Line(now, "destroy " + w.text);
  g.rec.notes.push_back({now, "destroy " + w.text});
}

void Perform(const Action& a, const std::string& who) {
  const bool inDelivery = tInSentDelivery > 0;
  switch (a.kind) {
    case ActionKind::Schedule:
      Schedule(a);
      break;
    case ActionKind::Delete:
      Delete(a, inDelivery);
      break;
    case ActionKind::DeleteHandle: {
      const bool ok = g.client.lpfnDeleteScheduledMessage(a.value) != 0;
      std::lock_guard<std::mutex> hold(g.lock);
      const Millis now = Now();
      Line(now, DeleteHandleText(a.value, ok));
      if (ok) MarkDeleted(g.rec, LiveInstanceWithHandle(g.rec, a.value), now, inDelivery);
      break;
    }
    case ActionKind::Query: {
      const bool result = g.client.lpfnInScheduledMessage() != 0;
      std::lock_guard<std::mutex> hold(g.lock);
      Line(Now(), QueryText(result));
      break;
    }
    case ActionKind::Destroy:
      Destroy(a.window);
      break;
    case ActionKind::Busy: {
      Span s;
      s.kind = Span::Busy;
      s.from = Now();
      s.depth = tDepth;
      s.window = who;
      {
        std::lock_guard<std::mutex> hold(g.lock);
        if (s.from <= g.sc->runUntil) {
          if (g.trace) std::fflush(g.trace);
          std::fputs(BusyNotice(Host::Windows, s.from, who, a.ms).c_str(), stderr);
        }
      }
      HoldThread(a.ms);
      s.to = Now();
      std::lock_guard<std::mutex> hold(g.lock);
      g.rec.spans.push_back(s);
      break;
    }
    case ActionKind::Pump: {
      Span s;
      s.kind = Span::Pump;
      s.from = Now();
      s.depth = tDepth + 1;
      s.window = who;
      // A nested loop ends at the end of the run at the latest.
      Loop(std::min(s.from + a.ms, g.sc->runUntil));
      s.to = Now();
      std::lock_guard<std::mutex> hold(g.lock);
      g.rec.spans.push_back(s);
      break;
    }
  }
}

// The main thread's loops perform the `at` actions that have fallen due, in
// order of their times, ties in file order; true when one ran. None once
// the run is over (a sent delivery may have been busy across its end).
bool RunDueEvent() {
  if (!tMainThread || g.nextEvent >= g.events.size() || Ended()) return false;
  const Event& ev = g.sc->events[g.events[g.nextEvent]];
  if (static_cast<double>(ev.time) > NowExact()) return false;
  ++g.nextEvent;
  Perform(ev.action, "");
  return true;
}

// This thread's message loop until run time `until` (work due at exactly
// `until` included): sent messages, then due `at` actions (main thread),
// then one posted message at a time. False when the run was stopped.
bool Loop(Millis until) {
  if (++tDepth > kMaxLoopDepth) {
    std::lock_guard<std::mutex> hold(g.lock);
    if (!g.tooDeep) {
      g.tooDeep = true;
      g.rec.stopReason = "message loops nested deeper than " + std::to_string(kMaxLoopDepth);
      g.rec.end = Now();
    }
  }
  while (!Stopped()) {
    const double now = NowExact();
    if (now >= static_cast<double>(until) + 1.0) break;
    // Messages sent from the library's thread are handled first, as any
    // PeekMessage call handles them: an `at` action does not run while a
    // sent delivery waits for this thread.
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    if (RunDueEvent()) continue;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) continue;
      tDispatching = &msg;
      DispatchMessageW(&msg);
      tDispatching = nullptr;
      continue;
    }
    double next = static_cast<double>(until) + 1.0;
    if (tMainThread && g.nextEvent < g.events.size()) {
      next = std::min(next, static_cast<double>(g.sc->events[g.events[g.nextEvent]].time));
    }
    // Read again: a sent delivery handled by the PeekMessage calls above
    // may have taken any time.
    const double waitFrom = NowExact();
    const DWORD wait = next > waitFrom ? static_cast<DWORD>(next - waitFrom + 0.999) : 0;
    MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  --tDepth;
  return !Stopped();
}

// --- Steps of a run --------------------------------------------------------

std::string Utf8(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

constexpr WORD kOwnMachine =
    sizeof(void*) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;

const char* ArchitectureName(WORD machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64:
      return "x64 (64-bit)";
    case IMAGE_FILE_MACHINE_I386:
      return "x86 (32-bit)";
    default:
      return nullptr;
  }
}

// The machine a PE file is built for, 0 when it cannot be read as one.
WORD PeMachine(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  unsigned char head[4096];
  DWORD got = 0;
  const BOOL read = ReadFile(file, head, sizeof head, &got, nullptr);
  CloseHandle(file);
  if (!read || got < 0x40 || head[0] != 'M' || head[1] != 'Z') return 0;
  DWORD pe = 0;
  std::memcpy(&pe, head + 0x3C, sizeof pe);
  if (pe > got - 6 || std::memcmp(head + pe, "PE\0\0", 4) != 0) return 0;
  WORD machine = 0;
  std::memcpy(&machine, head + pe + 4, sizeof machine);
  return machine;
}

// Why LoadLibraryW("KORVAN.DLL") failed with `code`, and what to do.
std::string LoadError(DWORD code) {
  wchar_t program[MAX_PATH] = L"";
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring folder = program;
  folder.erase(folder.find_last_of(L'\\') + 1);
  const std::string own = kOwnMachine == IMAGE_FILE_MACHINE_AMD64 ? "x64" : "x86";
  const std::string want = "the " + own + " KORVAN.DLL (" + own + "\\bin\\ of the ZIP) beside it";
  // The file the loader would take, searched in about the loader's order.
  wchar_t found[MAX_PATH] = L"";
  const DWORD n = SearchPathW(nullptr, L"KORVAN.DLL", nullptr, MAX_PATH, found, nullptr);
  if (n == 0 || n >= MAX_PATH) {
    return "KORVAN.DLL was not found beside korvan-sim.exe (" + Utf8(folder) +
           "), in the current folder or on PATH (error " + std::to_string(code) + "): put " + want;
  }
  const WORD machine = PeMachine(found);
  if (machine != 0 && machine != kOwnMachine) {
    const char* its = ArchitectureName(machine);
    return "the KORVAN.DLL found, " + Utf8(found) + ", is " + (its ? its : "of another machine") +
           ", and this korvan-sim.exe is " + ArchitectureName(kOwnMachine) +
           ", which loads only a DLL of its own architecture (error " + std::to_string(code) +
           "): put " + want;
  }
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string why = text ? Utf8(text) : std::string();
  if (text) LocalFree(text);
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' '))
    why.pop_back();
  return "cannot load " + Utf8(found) + ": error " + std::to_string(code) +
         (why.empty() ? "" : " (" + why + ")");
}

// Loads KORVAN.DLL and binds its three functions; false with `error` set
// when it cannot.
bool LoadLibraryModule(std::string& error) {
  HMODULE module = LoadLibraryW(L"KORVAN.DLL");
  if (module == nullptr) {
    error = LoadError(GetLastError());
    return false;
  }
  if (!BindKorvanClient(module, &g.client, nullptr)) {
    error = "KORVAN.DLL lacks ordinal 10, 11 or 12";
    return false;
  }
  return true;
}

const wchar_t kClassName[] = L"KorvanSimWindow";

bool RegisterWindowClass(std::string& error) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClassName;
  if (RegisterClassExW(&wc) == 0) {
    error = "cannot register the window class: error " + std::to_string(GetLastError());
    return false;
  }
  g.destroyMessage = RegisterWindowMessageW(L"KorvanSimDestroy");
  return true;
}

// Makes the windows that live on `thread` (-1: the main thread), on the
// calling thread; false when one cannot be made.
bool CreateWindows(int thread) {
  for (std::size_t w = 0; w < g.sc->windows.size(); ++w) {
    if (g.sc->windowThread[w] != thread) continue;
    HWND hwnd = nullptr;
    for (int attempt = 0; attempt < kCreateTries && hwnd == nullptr; ++attempt) {
      if (attempt > 0) Sleep(50);
      hwnd = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    }
    if (hwnd == nullptr) return false;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(w + 1));
    g.hwnds[w] = hwnd;
    g.owner[w] = GetCurrentThreadId();
  }
  return true;
}

DWORD WINAPI ThreadMain(LPVOID parameter) {
  ScenarioThread& t = *static_cast<ScenarioThread*>(parameter);
  t.failed = !CreateWindows(t.index);
  SetEvent(t.ready);
  if (t.failed || WaitForSingleObject(g.go, kThreadWaitMs) != WAIT_OBJECT_0) return 1;
  Loop(g.sc->runUntil);
  for (std::size_t w = 0; w < g.sc->windows.size(); ++w) {
    if (g.sc->windowThread[w] == t.index && IsWindow(g.hwnds[w])) DestroyWindow(g.hwnds[w]);
  }
  return 0;
}

// Starts a thread per `thread` line and waits until each has made its
// windows; false with `error` set when one could not.
bool StartThreads(std::string& error) {
  g.threads.resize(g.sc->threads.size());
  for (std::size_t i = 0; i < g.threads.size(); ++i) {
    ScenarioThread& t = g.threads[i];
    t.index = static_cast<int>(i);
    t.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    t.handle = CreateThread(nullptr, 0, ThreadMain, &t, 0, nullptr);
    if (t.handle == nullptr) {
      error = "cannot start thread " + g.sc->threads[i];
      return false;
    }
  }
  for (std::size_t i = 0; i < g.threads.size(); ++i) {
    if (WaitForSingleObject(g.threads[i].ready, kThreadWaitMs) != WAIT_OBJECT_0 ||
        g.threads[i].failed) {
      error = "cannot create the windows of thread " + g.sc->threads[i] + ": error " +
              std::to_string(GetLastError());
      return false;
    }
  }
  return true;
}

void PlanEvents() {
  g.events.resize(g.sc->events.size());
  for (std::size_t i = 0; i < g.events.size(); ++i) g.events[i] = i;
  std::stable_sort(g.events.begin(), g.events.end(), [](std::size_t a, std::size_t b) {
    return g.sc->events[a].time < g.sc->events[b].time;
  });
}

void NoteScheduledMessages() {
  g.recorded.assign(0x10000, false);
  for (const Event& ev : g.sc->events) {
    if (ev.action.kind == ActionKind::Schedule) g.recorded[ev.action.message] = true;
  }
  for (const Reaction& r : g.sc->reactions) {
    if (r.action.kind == ActionKind::Schedule) g.recorded[r.action.message] = true;
  }
}

}  // namespace

int RunScenario(const Scenario& sc, const RunOptions& options, RunRecord& rec, std::string& error) {
  g.sc = &sc;
  g.trace = options.trace;
  g.lines = options.lines;
  tMainThread = true;
  g.current.assign(sc.slots.size(), -1);
  g.runs.assign(sc.slots.size(), 0);
  g.hwnds.assign(sc.windows.size(), nullptr);
  g.owner.assign(sc.windows.size(), 0);
  NoteScheduledMessages();
  PlanEvents();
  if (!LoadLibraryModule(error) || !RegisterWindowClass(error)) return kExitRun;
  if (!CreateWindows(-1)) {
    error = "cannot create a message-only window: error " + std::to_string(GetLastError());
    return kExitRun;
  }
  g.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!StartThreads(error)) return kExitRun;
  g.rec.scenario = &sc;
  g.rec.host = Host::Windows;
  g.rec.realTime = true;

  QueryPerformanceFrequency(&g.frequency);
  QueryPerformanceCounter(&g.start);
  SetEvent(g.go);
  const bool finished = Loop(sc.runUntil);
  if (finished) {
    std::lock_guard<std::mutex> hold(g.lock);
    g.rec.end = Now();
    // Actions due by the end that the loop never reached: each call takes
    // real time, so a scenario can ask for more than its run can do.
    for (std::size_t i = g.nextEvent; i < g.events.size(); ++i) {
      if (sc.events[g.events[i]].time <= sc.runUntil) ++g.rec.undoneActions;
    }
  }

  std::vector<HANDLE> handles;
  for (const ScenarioThread& t : g.threads) handles.push_back(t.handle);
  if (!handles.empty()) {
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, kThreadWaitMs);
  }
  std::lock_guard<std::mutex> hold(g.lock);
  if (g.trace) std::fflush(g.trace);
  rec = std::move(g.rec);
  return finished ? 0 : kExitStuck;
}

}  // namespace korvan::sim
