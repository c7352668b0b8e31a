// handle_life.cpp - what a schedule and its delete cost over a load's whole
// life under Wine: in one load of KORVAN.DLL, 65,535 ScheduleMessage and
// DeleteScheduledMessage pairs (every handle of the load), timed in 16
// slices of 4,096 pairs, with the same number of the system's SetTimer and
// KillTimer pairs on the same window as the control, sliced alike. Rounds
// alternate which of the two runs first; each KORVAN round is a fresh load.
//
// For each round and each facility it prints the cost of a pair in every
// slice (microseconds) and the ratio of the last slice to the first; at the
// end, for each facility, the median over the rounds of each slice's cost,
// the min and median of the ratios, and the 1-minute load average. A cost that grows with the
// handles given would show as a KORVAN ratio above the control's.
//
//   korvan-bench-life.exe [--rounds R]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "korvan/client.h"

namespace {

constexpr std::size_t kPairs = 0xFFFF;
constexpr std::size_t kSlices = 16;
constexpr std::size_t kSlicePairs = 4096;  // the last slice is one pair short
constexpr UINT WM_LIFE = WM_APP;

double NowUs() {
  static const double perUs = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1e6;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / perUs;
}

double LoadAverage() {
  std::FILE* f = std::fopen("Z:\\proc\\loadavg", "r");
  double load = -1;
  if (f != nullptr) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

void Drain(HWND hwnd) {
  MSG msg;
  while (PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE)) {
  }
}

using Slices = std::vector<double>;  // microseconds per pair, by slice

// Times kPairs calls of pair(i) in slices; false when one failed.
template <class PAIR>
bool TimeSlices(Slices& slices, PAIR pair) {
  slices.assign(kSlices, 0);
  for (std::size_t s = 0; s < kSlices; ++s) {
    const std::size_t first = s * kSlicePairs;
    const std::size_t last = std::min(kPairs, first + kSlicePairs);
    const double start = NowUs();
    for (std::size_t i = first; i < last; ++i)
      if (!pair(i)) return false;
    slices[s] = (NowUs() - start) / static_cast<double>(last - first);
  }
  return true;
}

bool RunKorvan(HWND hwnd, Slices& slices) {
  HMODULE hKorvan = LoadLibraryW(L"KORVAN.DLL");
  KORVANCLIENT client{};
  if (hKorvan == nullptr || !BindKorvanClient(hKorvan, &client, nullptr)) {
    std::fprintf(stderr, "korvan-bench-life: KORVAN.DLL could not be loaded\n");
    if (hKorvan != nullptr) FreeLibrary(hKorvan);
    return false;
  }
  std::vector<bool> given(kPairs + 1, false);
  bool twice = false;
  const bool ok = TimeSlices(slices, [&](std::size_t i) {
    const WORD wDelay = i + 1 == kPairs ? 1 : 60000;
    const HSCHEDULE h = client.lpfnScheduleMessage(hwnd, WM_LIFE, i, 0, wDelay, SCHEDULE_POST);
    if (h == 0 || given[h]) {
      twice = h != 0;
      return false;
    }
    given[h] = true;
    return client.lpfnDeleteScheduledMessage(h) == 1;
  });
  if (!ok)
    std::fprintf(stderr, "korvan-bench-life: a schedule or delete failed%s\n",
                 twice ? " (a handle given twice)" : "");
  // The library's thread holds the module until its timer finds the queue
  // empty: the last schedule's 1 ms period brings that to now.
  FreeLibrary(hKorvan);
  const double end = NowUs() + 3e6;
  while (GetModuleHandleW(L"KORVAN.DLL") != nullptr && NowUs() < end) Sleep(5);
  Drain(hwnd);
  if (GetModuleHandleW(L"KORVAN.DLL") != nullptr) {
    std::fprintf(stderr, "korvan-bench-life: KORVAN.DLL still loaded 3 s after FreeLibrary\n");
    return false;
  }
  return ok;
}

bool RunSetTimer(HWND hwnd, Slices& slices) {
  const bool ok = TimeSlices(slices, [&](std::size_t i) {
    const UINT_PTR id = 1 + i % 0xFFFF;
    return SetTimer(hwnd, id, 60000, nullptr) != 0 && KillTimer(hwnd, id) != 0;
  });
  Drain(hwnd);
  if (!ok) std::fprintf(stderr, "korvan-bench-life: SetTimer or KillTimer failed\n");
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Print(const char* name, int round, const Slices& slices) {
  std::printf("%-8s round %d, us per pair by slice:", name, round);
  for (double us : slices) std::printf(" %.2f", us);
  std::printf("; last/first %.3f\n", slices.back() / slices.front());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: korvan-bench-life.exe [--rounds R]\n");
      return 2;
    }
  }
  HWND hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) {
    std::fprintf(stderr, "korvan-bench-life: cannot create a window\n");
    return 1;
  }
  std::vector<double> korvanRatios, controlRatios;
  std::vector<Slices> korvanRounds, controlRounds;
  for (int round = 1; round <= rounds; ++round) {
    Slices korvan, control;
    const bool korvanFirst = round % 2 == 1;
    if (korvanFirst && !RunKorvan(hwnd, korvan)) return 1;
    if (!RunSetTimer(hwnd, control)) return 1;
    if (!korvanFirst && !RunKorvan(hwnd, korvan)) return 1;
    Print("KORVAN", round, korvan);
    Print("SetTimer", round, control);
    korvanRatios.push_back(korvan.back() / korvan.front());
    controlRatios.push_back(control.back() / control.front());
    korvanRounds.push_back(korvan);
    controlRounds.push_back(control);
  }
  for (const auto& [name, byRound] :
       {std::pair{"KORVAN", &korvanRounds}, std::pair{"SetTimer", &controlRounds}}) {
    std::printf("%-8s median over %d rounds, us per pair by slice:", name, rounds);
    for (std::size_t slice = 0; slice < kSlices; ++slice) {
      std::vector<double> costs;
      for (const Slices& round : *byRound) costs.push_back(round[slice]);
      std::printf(" %.2f", Median(costs));
    }
    std::printf("\n");
  }
  std::printf(
      "last/first slice over %d rounds: KORVAN min %.3f median %.3f; SetTimer min %.3f "
      "median %.3f; load %.2f\n",
      rounds, *std::min_element(korvanRatios.begin(), korvanRatios.end()), Median(korvanRatios),
      *std::min_element(controlRatios.begin(), controlRatios.end()), Median(controlRatios),
      LoadAverage());
  DestroyWindow(hwnd);
  return 0;
}
