// wine_bench.cpp - KORVAN.DLL under Wine beside what a Windows program would
// use instead: a plain SetTimer per schedule (WM_TIMER on the window's own
// thread) and CreateTimerQueueTimer (a callback on the timer queue's thread
// that posts or sends the message). Every facility runs n timers of one
// period for a few seconds at each n x period of the matrix, the facilities
// interleaved in a new order every round, and for each the program reports:
//   - deliveries made against deliveries asked (n x whole periods in the run);
//   - lateness of every delivery against its due time (the timer's start,
//     then its previous delivery, plus the period), on the performance
//     counter, p50 and p99 pooled over the rounds; and the p99 of each
//     timer's deliveries after its first (the n timers of a run start
//     together, so their first deliveries fall due together: that burst,
//     delivered one after another, is the whole run's tail at n = 1000);
//   - CPU time per delivery: every thread of this process (from
//     /proc/PID/task/*/schedstat, in nanoseconds) and, when its process id
//     is given, the wineserver's (from /proc/PID/schedstat); and the same
//     by thread: the main thread (the window's), the threads the facility
//     started (KORVAN's library thread, the timer queue's), the others;
//   - the window thread's idle time: its share of the run spent waiting in
//     MsgWaitForMultipleObjects;
//   - the machine's load (the 1-minute load average at the run's end) and
//     its number of processors, so that a report can tell a saturated round.
// One line per run (facility, n x period, round), in the order run.
// With --mark, each measured run is bracketed by two global atoms whose
// names carry its label, and the process's thread ids are printed after it,
// so that a wineserver trace (WINEDEBUG=+server) can be cut into the runs
// and its requests counted per delivery (bench/wine/requests.py).
//
// The program ends by itself: a watchdog thread ends the process once the
// planned run time plus a margin has passed, every window is destroyed and
// every timer queue deleted with a bounded wait.
//
//   korvan-bench-wine.exe [--rounds R] [--seconds S] [--server PID] [--nonce TEXT]
//                         [--mark] [--cases NxP,...] [--walk]
// With --walk it measures the queue walk instead (WalkRounds, below).
// TEXT: a word found in no other command line, by which the program finds
// its own Linux process id for its CPU time.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/lateness_report.h"
#include "korvan/client.h"

using korvan::bench::Percentile;

namespace {

constexpr UINT WM_DELIVERY = WM_APP;
constexpr UINT WM_QUEUED = WM_APP + 1;  // the timer queue's message

std::int64_t gFrequency = 1;

std::int64_t NowNs() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<std::int64_t>(static_cast<long double>(t.QuadPart) * 1e9L / gFrequency);
}

// The deliveries of one run, on the window's thread.
struct Recorder {
  std::vector<std::int64_t> last;
  std::int64_t periodNs = 0;
  std::size_t delivered = 0;
  std::vector<std::int64_t>* lateness = nullptr;
  // Each timer's deliveries after its first one: the first ones of n timers
  // started together fall due together, and their burst is the tail.
  std::vector<bool> seen;
  std::vector<std::int64_t> later;
  void Hit(std::size_t i) {
    const std::int64_t t = NowNs();
    if (i >= last.size()) return;
    lateness->push_back(t - last[i] - periodNs);
    if (seen[i]) later.push_back(t - last[i] - periodNs);
    seen[i] = true;
    last[i] = t;
    ++delivered;
  }
};

Recorder* gRec = nullptr;

LRESULT CALLBACK BenchProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if ((message == WM_DELIVERY || message == WM_QUEUED) && gRec) {
    gRec->Hit(static_cast<std::size_t>(wParam));
    return 0;
  }
  if (message == WM_TIMER && lParam == 0 && gRec) {
    gRec->Hit(static_cast<std::size_t>(wParam - 1));
    return 0;
  }
  if (message == WM_DELIVERY || message == WM_QUEUED || message == WM_TIMER) return 0;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Time the window's thread spent waiting for messages, in nanoseconds.
std::int64_t gWaitedNs = 0;

// Dispatches messages until endNs, or until `done` is signalled when given.
void Pump(std::int64_t endNs, HANDLE done = nullptr) {
  for (;;) {
    const std::int64_t left = endNs - NowNs();
    if (left <= 0) return;
    const std::int64_t waitStart = NowNs();
    const DWORD got =
        MsgWaitForMultipleObjects(done ? 1 : 0, done ? &done : nullptr, FALSE,
                                  static_cast<DWORD>(left / 1'000'000 + 1), QS_ALLINPUT);
    gWaitedNs += NowNs() - waitStart;
    if (done && got == WAIT_OBJECT_0) return;
    // A facility that keeps the queue full must not keep the run going.
    MSG msg;
    while (NowNs() < endNs && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
}

// Messages already queued when a run ends do not count; they are dispatched
// with no recorder.
void Drain(HWND hwnd) {
  gRec = nullptr;
  Pump(NowNs() + 20'000'000);
  MSG msg;
  for (int left = 100'000; left > 0 && PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE); --left) {
    DispatchMessageW(&msg);
  }
}

PFNSCHEDULEMESSAGE lpfnSchedule = nullptr;
PFNDELETESCHEDULEDMESSAGE lpfnDelete = nullptr;

// KORVAN.DLL with its two client functions bound; null when it cannot be.
HMODULE LoadKorvan() {
  HMODULE hKorvan = LoadLibraryW(L"KORVAN.DLL");
  KORVANCLIENT client{};
  if (hKorvan && BindKorvanClient(hKorvan, &client, nullptr)) {
    lpfnSchedule = client.lpfnScheduleMessage;
    lpfnDelete = client.lpfnDeleteScheduledMessage;
    return hKorvan;
  }
  std::fprintf(stderr, "korvan-bench-wine: KORVAN.DLL could not be loaded\n");
  if (hKorvan) FreeLibrary(hKorvan);
  return nullptr;
}

// --- The facilities -------------------------------------------------------------
// Each arms n timers of periodMs, runs the loop for durationMs, then stops
// them; `measured` runs between the arming and the stop (the CPU readings
// and the trace markers). False when a timer could not be had.

struct Run {
  HWND hwnd;
  std::size_t n;
  unsigned periodMs;
  unsigned durationMs;
};

// Lets the module go and waits, at most three seconds, until it is gone: the
// library's thread holds a reference of its own until it has ended, and a
// module still there would keep its heap for the next run.
void UnloadKorvan(HMODULE hKorvan) {
  FreeLibrary(hKorvan);
  const std::int64_t end = NowNs() + 3'000'000'000;
  while (GetModuleHandleW(L"KORVAN.DLL") != nullptr && NowNs() < end) Pump(NowNs() + 5'000'000);
  if (GetModuleHandleW(L"KORVAN.DLL") != nullptr) {
    std::fprintf(stderr, "korvan-bench-wine: KORVAN.DLL still loaded 3 s after FreeLibrary\n");
  }
}

// The module is loaded for each run: its heap keeps the record of every
// schedule ever made, deleted or not, so one load would run out of room.
template <typename Measured>
bool RunKorvan(const Run& run, WORD wFlags, Measured measured) {
  HMODULE hKorvan = LoadKorvan();
  if (!hKorvan) return false;
  std::vector<HSCHEDULE> handles;
  bool ok = true;
  for (std::size_t i = 0; i < run.n && ok; ++i) {
    gRec->last[i] = NowNs();
    const HSCHEDULE h =
        lpfnSchedule(run.hwnd, WM_DELIVERY, i, 0, static_cast<uint16_t>(run.periodMs), wFlags);
    ok = h != 0;
    if (ok) handles.push_back(h);
  }
  if (!ok)
    std::fprintf(stderr, "ScheduleMessage refused schedule %zu of %zu\n", handles.size() + 1,
                 run.n);
  if (ok) measured([&] { Pump(NowNs() + std::int64_t{run.durationMs} * 1'000'000); });
  Recorder* rec = gRec;
  gRec = nullptr;
  for (HSCHEDULE h : handles) lpfnDelete(h);
  gRec = rec;
  Drain(run.hwnd);
  UnloadKorvan(hKorvan);
  return ok;
}

template <typename Measured>
bool RunSetTimer(const Run& run, Measured measured) {
  bool ok = true;
  std::size_t armed = 0;
  for (; armed < run.n && ok; ++armed) {
    gRec->last[armed] = NowNs();
    ok = SetTimer(run.hwnd, armed + 1, run.periodMs, nullptr) != 0;
  }
  if (ok) measured([&] { Pump(NowNs() + std::int64_t{run.durationMs} * 1'000'000); });
  gRec = nullptr;
  for (std::size_t i = 0; i < armed; ++i) KillTimer(run.hwnd, i + 1);
  Drain(run.hwnd);
  return ok;
}

// The timer queue's callback, on the queue's own thread: one message to the
// window per expiry, posted or sent.
struct QueueTimer {
  HWND hwnd;
  std::size_t i;
  bool send;
  std::atomic<bool>* stopping;
};

VOID CALLBACK OnQueueTimer(PVOID param, BOOLEAN) {
  auto* t = static_cast<QueueTimer*>(param);
  if (t->stopping->load(std::memory_order_relaxed)) return;
  if (t->send) {
    DWORD_PTR result;
    SendMessageTimeoutW(t->hwnd, WM_QUEUED, t->i, 0, SMTO_NORMAL, 2000, &result);
  } else {
    PostMessageW(t->hwnd, WM_QUEUED, t->i, 0);
  }
}

template <typename Measured>
bool RunTimerQueue(const Run& run, bool send, Measured measured) {
  HANDLE queue = CreateTimerQueue();
  if (!queue) return false;
  std::atomic<bool> stopping{false};
  std::vector<QueueTimer> timers(run.n);
  bool ok = true;
  for (std::size_t i = 0; i < run.n && ok; ++i) {
    timers[i] = QueueTimer{run.hwnd, i, send, &stopping};
    gRec->last[i] = NowNs();
    HANDLE h;
    ok = CreateTimerQueueTimer(&h, queue, OnQueueTimer, &timers[i], run.periodMs, run.periodMs,
                               WT_EXECUTEINTIMERTHREAD) != 0;
  }
  if (ok) measured([&] { Pump(NowNs() + std::int64_t{run.durationMs} * 1'000'000); });
  gRec = nullptr;
  // The callbacks may be waiting on this thread (sent): keep dispatching
  // while the queue goes, for at most two seconds.
  stopping.store(true);
  HANDLE gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!DeleteTimerQueueEx(queue, gone) && GetLastError() != ERROR_IO_PENDING) ok = false;
  Pump(NowNs() + 2'000'000'000, gone);
  if (WaitForSingleObject(gone, 0) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "korvan-bench-wine: a timer queue was not deleted within 2 s\n");
    ok = false;
  }
  CloseHandle(gone);
  Drain(run.hwnd);
  return ok;
}

// --- CPU time -----------------------------------------------------------------

// The first number of a file under /proc.
std::int64_t FirstNumber(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  long long ns = -1;
  if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
  std::fclose(f);
  return ns;
}

// This process's Linux process id: the one whose command line holds
// `nonce`, an argument the caller made up for this run, and whose program is
// an .exe (the loader's parents carry the same words). (Wine opens files
// in its server, so /proc/self there is the server, not this process.)
std::string gNonce;

std::string OwnPid() {
  if (gNonce.empty()) return {};
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA("Z:\\proc\\*", &entry);
  if (find == INVALID_HANDLE_VALUE) return {};
  std::string found;
  do {
    const std::string name = entry.cFileName;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen(("Z:\\proc\\" + name + "\\cmdline").c_str(), "rb");
    if (!f) continue;
    char buf[4096];
    const std::size_t got = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    // The program itself, not a parent with the same words (timeout, wine).
    const std::string line(buf, got);
    const std::string program = line.substr(0, line.find('\0'));
    const bool isExe = program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
    if (isExe && line.find(gNonce) != std::string::npos) found = name;
  } while (found.empty() && FindNextFileA(find, &entry));
  FindClose(find);
  return found;
}

const std::string& Pid() {
  static const std::string pid = OwnPid();
  return pid;
}

// Each thread of this process (by Linux thread id), on the CPU, in
// nanoseconds; empty when unreadable.
std::map<std::string, std::int64_t> TaskNs() {
  std::map<std::string, std::int64_t> tasks;
  if (Pid().empty()) return tasks;
  const std::string dir = "Z:\\proc\\" + Pid() + "\\task\\";
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((dir + "*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return tasks;
  do {
    if (entry.cFileName[0] == '.') continue;
    const std::int64_t ns = FirstNumber(dir + entry.cFileName + "\\schedstat");
    if (ns >= 0) tasks[entry.cFileName] = ns;
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return tasks;
}

// CPU of the measured time, microseconds, by thread: the main thread's (its
// Linux thread id is the process's), those started after `before` was taken
// (the facility's own), and the rest.
struct ThreadCpu {
  double mainUs = 0, facilityUs = 0, otherUs = 0;
  bool known = false;
};

ThreadCpu CpuBetween(const std::map<std::string, std::int64_t>& before,
                     const std::map<std::string, std::int64_t>& begin,
                     const std::map<std::string, std::int64_t>& end) {
  ThreadCpu cpu;
  cpu.known = !end.empty();
  for (const auto& [tid, ns] : end) {
    const auto at = begin.find(tid);
    const double us = static_cast<double>(ns - (at == begin.end() ? 0 : at->second)) / 1e3;
    if (tid == Pid()) {
      cpu.mainUs += us;
    } else if (before.find(tid) == before.end()) {
      cpu.facilityUs += us;
    } else {
      cpu.otherUs += us;
    }
  }
  return cpu;
}

// The 1-minute load average; -1 when unreadable.
double LoadAverage() {
  std::FILE* f = std::fopen("Z:\\proc\\loadavg", "r");
  if (!f) return -1;
  double load = -1;
  if (std::fscanf(f, "%lf", &load) != 1) load = -1;
  std::fclose(f);
  return load;
}

std::string gServerPid;

std::int64_t ServerNs() {
  return gServerPid.empty() ? -1 : FirstNumber("Z:\\proc\\" + gServerPid + "\\schedstat");
}

// --- Markers for the wineserver trace ---------------------------------------------

void Mark(const std::string& label) {
  std::wstring name(label.begin(), label.end());
  const ATOM atom = GlobalAddAtomW(name.c_str());
  if (atom) GlobalDeleteAtom(atom);
}

// This process's thread ids, in the trace's hex.
std::string ThreadIds() {
  std::string out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  THREADENTRY32 te;
  te.dwSize = sizeof te;
  for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != GetCurrentProcessId()) continue;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%s%04lx", out.empty() ? "" : " ",
                  static_cast<unsigned long>(te.th32ThreadID));
    out += hex;
  }
  CloseHandle(snap);
  return out;
}

// --- The matrix ------------------------------------------------------------------

enum System { kKorvanPost, kKorvanSend, kSetTimer, kQueuePost, kQueueSend, kSystems };
const char* const kNames[kSystems] = {"korvan-post", "korvan-send", "settimer", "queue-post",
                                      "queue-send"};

template <typename Measured>
bool RunSystem(int s, const Run& run, Measured measured) {
  switch (s) {
    case kKorvanPost:
      return RunKorvan(run, SCHEDULE_POST, measured);
    case kKorvanSend:
      return RunKorvan(run, 0, measured);
    case kSetTimer:
      return RunSetTimer(run, measured);
    case kQueuePost:
      return RunTimerQueue(run, false, measured);
    case kQueueSend:
      return RunTimerQueue(run, true, measured);
    default:
      return false;
  }
}

struct Case {
  std::size_t n;
  unsigned periodMs;
};

DWORD WINAPI Watchdog(LPVOID param) {
  Sleep(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(param)));
  std::fprintf(stderr, "korvan-bench-wine: still running at its deadline; ending\n");
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

std::vector<Case> ParseCases(const char* text) {
  std::vector<Case> out;
  const char* p = text;
  while (*p) {
    char* end;
    const unsigned long n = std::strtoul(p, &end, 10);
    if (*end != 'x') return {};
    const unsigned long period = std::strtoul(end + 1, &end, 10);
    if (n == 0 || period == 0 || period > 65535) return {};
    out.push_back({n, static_cast<unsigned>(period)});
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != 0) return {};
  }
  return out;
}

// --- The queue walk --------------------------------------------------------------

// What one step of the queue's walk costs in KORVAN.DLL: with every period
// equal, a ScheduleMessage goes behind every member of the queue, locking and
// unlocking each in turn, exactly as a delivery's re-queue does when all are
// due. Timed on the performance counter at each queue length (the periods
// long enough that nothing falls due meanwhile), each call followed by the
// delete of what it made, the lengths interleaved in every round: one line
// per length and round, the median and the least of its calls. The growth
// from the shortest length, per member more, is the step.
constexpr std::size_t kWalkLengths[] = {10, 100, 1000, 2000};
constexpr unsigned kWalkCalls = 2000;
constexpr WORD kWalkPeriodMs = 10000;

bool WalkRounds(HWND hwnd, unsigned rounds) {
  std::printf("n,round,calls,schedule_p50_ns,schedule_min_ns\n");
  for (unsigned r = 0; r < rounds; ++r) {
    for (std::size_t n : kWalkLengths) {
      HMODULE hKorvan = LoadKorvan();
      if (!hKorvan) return false;
      std::vector<HSCHEDULE> resident;
      bool ok = true;
      for (std::size_t i = 0; i < n && ok; ++i) {
        resident.push_back(lpfnSchedule(hwnd, WM_DELIVERY, i, 0, kWalkPeriodMs, SCHEDULE_POST));
        ok = resident.back() != 0;
      }
      std::vector<std::int64_t> ns;
      for (unsigned k = 0; k < kWalkCalls && ok; ++k) {
        const std::int64_t t0 = NowNs();
        const HSCHEDULE h = lpfnSchedule(hwnd, WM_DELIVERY, n, 0, kWalkPeriodMs, SCHEDULE_POST);
        ns.push_back(NowNs() - t0);
        ok = h != 0 && lpfnDelete(h);
      }
      for (HSCHEDULE h : resident) lpfnDelete(h);
      // The library's thread waits for the long period's timer: a schedule
      // of 1 ms at the head re-arms it, and once that has fired on the empty
      // queue the thread ends and the module can go.
      lpfnDelete(lpfnSchedule(hwnd, WM_DELIVERY, n, 0, 1, SCHEDULE_POST));
      Drain(hwnd);
      UnloadKorvan(hKorvan);
      if (!ok) {
        std::fprintf(stderr, "korvan-bench-wine: the walk at n = %zu failed\n", n);
        return false;
      }
      std::sort(ns.begin(), ns.end());
      std::printf("%zu,%u,%u,%lld,%lld\n", n, r, kWalkCalls,
                  static_cast<long long>(ns[ns.size() / 2]), static_cast<long long>(ns.front()));
      std::fflush(stdout);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned rounds = 3;
  double seconds = 2.0;
  bool mark = false;
  bool walk = false;
  std::vector<Case> cases = {{1, 10}, {10, 10}, {10, 100}, {100, 10}, {100, 100}, {1000, 100}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--server" && i + 1 < argc) {
      gServerPid = argv[++i];
    } else if (arg == "--cases" && i + 1 < argc) {
      cases = ParseCases(argv[++i]);
    } else if (arg == "--nonce" && i + 1 < argc) {
      gNonce = argv[++i];
    } else if (arg == "--mark") {
      mark = true;
    } else if (arg == "--walk") {
      walk = true;
    } else {
      std::fprintf(stderr,
                   "usage: korvan-bench-wine.exe [--rounds R] [--seconds S] [--server PID] "
                   "[--nonce TEXT] [--mark] [--cases NxP,...] [--walk]\n");
      return 2;
    }
  }
  if (rounds == 0 || !(seconds > 0) || cases.empty()) {
    std::fprintf(stderr, "korvan-bench-wine: rounds, seconds and cases must be given\n");
    return 2;
  }
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  gFrequency = f.QuadPart;

  // Every run plus its teardown (at most 2 s for a timer queue), twice over,
  // and a minute for loading and the first start of the prefix.
  const double planned =
      rounds * static_cast<double>(cases.size()) * static_cast<double>(kSystems) * (seconds + 0.1);
  const auto deadlineMs = static_cast<UINT_PTR>((2 * planned + 60) * 1000);
  CloseHandle(CreateThread(nullptr, 0, Watchdog, reinterpret_cast<LPVOID>(deadlineMs), 0, nullptr));

  // Loaded once here to fail early; each KORVAN run loads it afresh.
  HMODULE hKorvan = LoadKorvan();
  if (!hKorvan) return 1;
  UnloadKorvan(hKorvan);
  WNDCLASSW wc{};
  wc.lpfnWndProc = BenchProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KorvanBench";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, L"KorvanBench", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
  if (!hwnd) {
    std::fprintf(stderr, "korvan-bench-wine: no window\n");
    return 1;
  }

  if (walk) {
    const bool walked = WalkRounds(hwnd, rounds);
    DestroyWindow(hwnd);
    return walked ? 0 : 1;
  }
  const auto durationMs = static_cast<unsigned>(seconds * 1000);
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  int failures = 0;
  // Each facility once, unmeasured, so that no measured run pays for the
  // first use of the module, the queue's thread or the message paths.
  for (int s = 0; s < kSystems; ++s) {
    std::vector<std::int64_t> lateness;
    Recorder rec;
    rec.last.assign(1, 0);
    rec.seen.assign(1, false);
    rec.periodNs = 10'000'000;
    rec.lateness = &lateness;
    gRec = &rec;
    const Run run{hwnd, 1, 10, 100};
    auto unmeasured = [](auto body) { body(); };
    RunSystem(s, run, unmeasured);
  }
  std::printf(
      "system,n,period_ms,round,seconds,asked,delivered,delivered_per_asked,p50_us,p99_us,max_us,"
      "process_us,server_us,cpu_us_per_delivery,main_us,facility_us,other_us,window_idle,load,"
      "cores,p99_after_first_us\n");
  for (unsigned r = 0; r < rounds; ++r) {
    for (const Case& c : cases) {
      for (int k = 0; k < kSystems; ++k) {
        const int s = (k + static_cast<int>(r)) % kSystems;  // a new order every round
        std::vector<std::int64_t> lateness;
        Recorder rec;
        rec.last.assign(c.n, 0);
        rec.seen.assign(c.n, false);
        rec.periodNs = std::int64_t{c.periodMs} * 1'000'000;
        rec.lateness = &lateness;
        gRec = &rec;
        const std::string label = std::string("kb:") + kNames[s] + ":" + std::to_string(c.n) + ":" +
                                  std::to_string(c.periodMs) + ":" + std::to_string(r);
        std::int64_t server0 = 0, server1 = 0, begin = 0, end = 0, waited = 0;
        std::map<std::string, std::int64_t> tasks0, tasks1;
        const std::map<std::string, std::int64_t> before = TaskNs();
        std::vector<std::int64_t> starts;
        std::size_t delivered = 0;
        std::string tids;
        auto measured = [&](auto body) {
          server0 = ServerNs();
          tasks0 = TaskNs();
          if (mark) Mark(label + ":begin");
          rec.delivered = 0;
          lateness.clear();
          rec.seen.assign(c.n, false);
          rec.later.clear();
          starts = rec.last;
          gWaitedNs = 0;
          begin = NowNs();
          body();
          end = NowNs();
          waited = gWaitedNs;
          delivered = rec.delivered;
          if (mark) Mark(label + ":end");
          tasks1 = TaskNs();
          server1 = ServerNs();
          if (mark) tids = ThreadIds();
        };
        // Half a period more, so that no due time falls on the end of the run.
        const Run run{hwnd, c.n, c.periodMs, durationMs + c.periodMs / 2};
        const bool ok = RunSystem(s, run, measured);
        if (!ok || end == 0) {
          std::fprintf(stderr, "%s n=%zu period=%u: failed\n", kNames[s], c.n, c.periodMs);
          ++failures;
          continue;
        }
        // Whole periods in the measured time, from each timer's start.
        std::uint64_t asked = 0;
        for (std::int64_t armed : starts)
          asked += static_cast<std::uint64_t>((end - armed) / rec.periodNs);
        std::sort(lateness.begin(), lateness.end());
        std::sort(rec.later.begin(), rec.later.end());
        const ThreadCpu cpu = CpuBetween(before, tasks0, tasks1);
        const double processUs = cpu.mainUs + cpu.facilityUs + cpu.otherUs;
        const bool serverKnown = server0 >= 0 && server1 >= 0;
        const double serverUs = serverKnown ? static_cast<double>(server1 - server0) / 1e3 : 0;
        std::printf(
            "%s,%zu,%u,%u,%.2f,%llu,%zu,%.4f,%.1f,%.1f,%.1f,%.0f,%s,%.2f,%.0f,%.0f,%.0f,%.3f,%.2f,"
            "%lu,%.1f\n",
            kNames[s], c.n, c.periodMs, r, seconds, static_cast<unsigned long long>(asked),
            delivered, asked ? static_cast<double>(delivered) / static_cast<double>(asked) : 0.0,
            Percentile(lateness, 0.5), Percentile(lateness, 0.99), Percentile(lateness, 1.0),
            processUs, serverKnown ? std::to_string(static_cast<long long>(serverUs)).c_str() : "",
            delivered ? (processUs + serverUs) / static_cast<double>(delivered) : 0.0, cpu.mainUs,
            cpu.facilityUs, cpu.otherUs,
            end > begin ? static_cast<double>(waited) / static_cast<double>(end - begin) : 0.0,
            LoadAverage(), static_cast<unsigned long>(system.dwNumberOfProcessors),
            Percentile(rec.later, 0.99));
        if (mark) std::printf("mark,%s,%zu,%s\n", label.c_str(), delivered, tids.c_str());
        std::fflush(stdout);
      }
    }
  }
  std::fflush(stdout);
  DestroyWindow(hwnd);
  return failures ? 1 : 0;
}
