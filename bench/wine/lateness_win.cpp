// lateness_win.cpp - lateness of KORVAN.DLL's deliveries under Wine, against
// a bare SetTimer/WM_TIMER loop in the same process. Same measure as
// korvan-bench-lateness: each delivery against its timer's start, then its
// previous delivery, plus the period, on the performance counter.
//
// With --cpu, the CPU time per delivery instead, against the same bare loop
// at the same period and number of timers: the process's own (every thread,
// user and kernel, as the system counts it) and the wineserver's, whose process id the caller gives
// (each message and timer call of a Wine process may be a round trip to it).
//
//   korvan-bench-wine.exe [rounds]             lateness, CSV on stdout
//   korvan-bench-wine.exe --cpu SERVER_PID     CPU per delivery, CSV on stdout
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/lateness_report.h"
#include "korvan/client.h"

using korvan::bench::PrintLatenessHeader;
using korvan::bench::PrintLatenessRow;

namespace {

using SCHEDULEPROC = PFNSCHEDULEMESSAGE;
using DELETEPROC = PFNDELETESCHEDULEDMESSAGE;

constexpr UINT WM_DELIVERY = WM_APP;

std::int64_t gFrequency = 1;

std::int64_t NowNs() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<std::int64_t>(static_cast<long double>(t.QuadPart) * 1e9L / gFrequency);
}

// Every delivery goes to `out`, those after each timer's first also to `steady`.
struct Recorder {
  std::vector<std::int64_t> last;
  std::vector<char> seen;
  std::int64_t periodNs = 0;
  std::vector<std::int64_t>* out = nullptr;
  std::vector<std::int64_t>* steady = nullptr;
  void Hit(std::size_t i) {
    const std::int64_t t = NowNs();
    if (i >= last.size()) return;
    const std::int64_t late = t - last[i] - periodNs;
    out->push_back(late);
    if (seen[i]) steady->push_back(late);
    seen[i] = 1;
    last[i] = t;
  }
};

Recorder* gRec = nullptr;

LRESULT CALLBACK BenchProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DELIVERY && gRec) {
    gRec->Hit(static_cast<std::size_t>(wParam));
    return 0;
  }
  if (message == WM_TIMER && lParam == 0 && gRec) {
    gRec->Hit(static_cast<std::size_t>(wParam - 1));
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void Pump(std::int64_t endNs) {
  for (;;) {
    const std::int64_t left = endNs - NowNs();
    if (left <= 0) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left / 1'000'000 + 1),
                              QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
}

SCHEDULEPROC lpfnSchedule = nullptr;
DELETEPROC lpfnDelete = nullptr;

// Sent by default, so that the delivery is the window procedure's call
// itself; posted with SCHEDULE_POST in wFlags.
bool RunKorvan(HWND hwnd, std::size_t n, unsigned periodMs, unsigned durationMs, WORD wFlags = 0) {
  std::vector<HSCHEDULE> handles;
  for (std::size_t i = 0; i < n; ++i) {
    gRec->last[i] = NowNs();
    HSCHEDULE h = lpfnSchedule(hwnd, WM_DELIVERY, i, 0, static_cast<uint16_t>(periodMs), wFlags);
    if (h == 0) return false;
    handles.push_back(h);
  }
  Pump(NowNs() + std::int64_t{durationMs} * 1'000'000);
  for (HSCHEDULE h : handles) lpfnDelete(h);
  return true;
}

bool RunSetTimer(HWND hwnd, std::size_t n, unsigned periodMs, unsigned durationMs) {
  for (std::size_t i = 0; i < n; ++i) {
    gRec->last[i] = NowNs();
    if (SetTimer(hwnd, i + 1, periodMs, nullptr) == 0) return false;
  }
  Pump(NowNs() + std::int64_t{durationMs} * 1'000'000);
  for (std::size_t i = 0; i < n; ++i) KillTimer(hwnd, i + 1);
  // What was already queued does not count.
  MSG msg;
  Recorder* rec = gRec;
  gRec = nullptr;
  while (PeekMessageW(&msg, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE)) {
  }
  gRec = rec;
  return true;
}

// Nanoseconds on the CPU of a Linux process's main thread, from
// /proc/PID/schedstat (Wine maps the root as Z:); -1 when unreadable.
std::int64_t ServerNs(const std::string& pid) {
  std::FILE* f = std::fopen(("Z:\\proc\\" + pid + "\\schedstat").c_str(), "r");
  if (!f) return -1;
  long long ns = -1;
  if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
  std::fclose(f);
  return ns;
}

// Nanoseconds on the CPU of every thread of this process, user and kernel.
std::int64_t ProcessNs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  auto ns = [](const FILETIME& t) {
    return (static_cast<std::int64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) * 100;
  };
  return ns(kernel) + ns(user);
}

int MeasureCpu(HWND hwnd, const std::string& serverPid) {
  constexpr unsigned kDurationMs = 4000;
  constexpr unsigned kPeriodMs = 10;
  // KORVAN's deliveries sent (from the library's thread to the window's) and
  // posted (like the loop's WM_TIMER, which the window's thread takes from
  // its own queue).
  const char* names[] = {"korvan-dll", "korvan-dll-post", "settimer"};
  std::printf("system,n,period_ms,seconds,deliveries,process_us,server_us,cpu_us_per_delivery\n");
  int failures = 0;
  for (std::size_t n : {std::size_t{1}, std::size_t{10}}) {
    for (int s = 0; s < 3; ++s) {
      Recorder rec;
      std::vector<std::int64_t> all, later;
      rec.last.assign(n, 0);
      rec.seen.assign(n, 0);
      rec.periodNs = std::int64_t{kPeriodMs} * 1'000'000;
      rec.out = &all;
      rec.steady = &later;
      gRec = &rec;
      const std::int64_t self0 = ProcessNs(), server0 = ServerNs(serverPid);
      const bool ok = s == 2 ? RunSetTimer(hwnd, n, kPeriodMs, kDurationMs)
                             : RunKorvan(hwnd, n, kPeriodMs, kDurationMs,
                                         s == 1 ? WORD{SCHEDULE_POST} : WORD{0});
      const std::int64_t self1 = ProcessNs(), server1 = ServerNs(serverPid);
      gRec = nullptr;
      if (!ok || self0 < 0 || all.empty()) {
        std::fprintf(stderr, "%s n=%zu: %s\n", names[s], n,
                     !ok ? "failed" : (all.empty() ? "no deliveries" : "no CPU figures"));
        ++failures;
        continue;
      }
      const double processUs = static_cast<double>(self1 - self0) / 1e3;
      const double serverUs = server0 < 0 ? 0.0 : static_cast<double>(server1 - server0) / 1e3;
      std::printf("%s,%zu,%u,%.1f,%zu,%.0f,%.0f,%.2f\n", names[s], n, kPeriodMs, kDurationMs / 1e3,
                  all.size(), processUs, serverUs,
                  (processUs + serverUs) / static_cast<double>(all.size()));
      if (server0 < 0) std::fprintf(stderr, "wineserver %s not readable\n", serverPid.c_str());
    }
  }
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool cpu = argc > 2 && std::string(argv[1]) == "--cpu";
  unsigned rounds =
      argc > 1 && !cpu ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 3;
  if (rounds == 0) rounds = 1;
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  gFrequency = f.QuadPart;

  HMODULE hKorvan = LoadLibraryW(L"KORVAN.DLL");
  if (hKorvan) {
    KORVANCLIENT client;
    BindKorvanClient(hKorvan, &client, nullptr);
    lpfnSchedule = client.lpfnScheduleMessage;
    lpfnDelete = client.lpfnDeleteScheduledMessage;
  }
  if (!lpfnSchedule || !lpfnDelete) {
    std::fprintf(stderr, "korvan-bench-wine: KORVAN.DLL could not be loaded\n");
    return 1;
  }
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

  if (cpu) {
    const int rc = MeasureCpu(hwnd, argv[2]);
    DestroyWindow(hwnd);
    FreeLibrary(hKorvan);
    return rc;
  }

  const char* names[] = {"korvan-dll", "settimer"};
  const std::size_t counts[] = {1, 10};
  const unsigned periods[] = {10, 100};
  std::map<std::tuple<std::size_t, unsigned, int>, std::vector<std::int64_t>> pooled, steady;
  int failures = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    for (std::size_t n : counts) {
      for (unsigned p : periods) {
        const unsigned duration = p >= 100 ? 2000 : 1000;
        for (int k = 0; k < 2; ++k) {
          const int s = (k + static_cast<int>(r)) % 2;
          Recorder rec;
          rec.last.assign(n, 0);
          rec.seen.assign(n, 0);
          rec.periodNs = std::int64_t{p} * 1'000'000;
          rec.out = &pooled[{n, p, s}];
          rec.steady = &steady[{n, p, s}];
          gRec = &rec;
          const bool ok =
              s == 0 ? RunKorvan(hwnd, n, p, duration) : RunSetTimer(hwnd, n, p, duration);
          gRec = nullptr;
          if (!ok) {
            std::fprintf(stderr, "%s n=%zu period=%u failed\n", names[s], n, p);
            ++failures;
          }
        }
      }
    }
  }
  PrintLatenessHeader();
  for (auto& [key, samples] : pooled) {
    const auto& [n, p, s] = key;
    std::vector<std::int64_t>& later = steady[key];
    PrintLatenessRow(names[s], n, p, rounds, samples, later);
  }
  DestroyWindow(hwnd);
  FreeLibrary(hKorvan);
  return failures ? 1 : 0;
}
