// lateness_win.cpp - lateness of KORVAN.DLL's deliveries under Wine, against
// a bare SetTimer/WM_TIMER loop in the same process. Same measure as
// korvan-bench-lateness: each delivery against its timer's start, then its
// previous delivery, plus the period, on the performance counter.
//
//   korvan-bench-wine.exe [rounds]     CSV on stdout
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

bool RunKorvan(HWND hwnd, std::size_t n, unsigned periodMs, unsigned durationMs) {
  std::vector<HSCHEDULE> handles;
  for (std::size_t i = 0; i < n; ++i) {
    gRec->last[i] = NowNs();
    // Sent, so that the delivery is the window procedure's call itself.
    HSCHEDULE h = lpfnSchedule(hwnd, WM_DELIVERY, i, 0, static_cast<uint16_t>(periodMs), 0);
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

}  // namespace

int main(int argc, char** argv) {
  unsigned rounds = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 3;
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
