// wait_probe.cpp - how late the system's waits wake a thread, for the choice
// of the library thread's wait (docs/windows.md, "Timer rules"). Each kind
// of wait is asked, many times, to end at the start of a millisecond of the
// performance counter a few milliseconds ahead; the program prints, per
// kind, how late the thread ran again (p50, p90, p99, max), the share of
// wakes that crossed into the next millisecond.
//
//   korvan-bench-wait.exe [--wakes N]
//
// Prints CSV: wait,offered,wakes,p50_us,p90_us,p99_us,max_us,late_1ms
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

using NtDelayExecutionFn = LONG(NTAPI*)(BOOLEAN, const LARGE_INTEGER*);

std::int64_t gFrequency = 1;

std::int64_t Counts() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double CountsToUs(std::int64_t counts) {
  return static_cast<double>(counts) * 1e6 / static_cast<double>(gFrequency);
}

// The count at which the millisecond `ahead` whole milliseconds after the
// present one begins.
std::int64_t MillisecondAhead(unsigned ahead) {
  const std::int64_t perMs = gFrequency / 1000;
  return (Counts() / perMs + ahead) * perMs;
}

// 100 ns units until `target`, negative (relative), at least 1.
LARGE_INTEGER RelativeTo(std::int64_t target) {
  LARGE_INTEGER due;
  const std::int64_t left = target - Counts();
  const auto units = static_cast<long long>(static_cast<long double>(left) * 1e7L / gFrequency);
  due.QuadPart = -std::max<long long>(units, 1);
  return due;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

template <typename Wait>
void Probe(const char* name, bool offered, unsigned wakes, Wait wait) {
  if (!offered) {
    std::printf("%s,0,0,,,,,\n", name);
    return;
  }
  std::vector<double> late;
  unsigned crossed = 0;
  for (unsigned i = 0; i < wakes; ++i) {
    const std::int64_t target = MillisecondAhead(2 + i % 3);
    wait(target);
    const std::int64_t woke = Counts();
    late.push_back(CountsToUs(woke - target));
    if (woke - target >= gFrequency / 1000) ++crossed;
  }
  std::printf("%s,1,%u,%.0f,%.0f,%.0f,%.0f,%.3f\n", name, wakes, Percentile(late, 0.5),
              Percentile(late, 0.9), Percentile(late, 0.99), Percentile(late, 1.0),
              static_cast<double>(crossed) / wakes);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned wakes = 400;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wakes") == 0 && i + 1 < argc) {
      wakes = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: korvan-bench-wait.exe [--wakes N]\n");
      return 2;
    }
  }
  if (wakes == 0) return 2;
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  gFrequency = f.QuadPart;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  HANDLE precise = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
  const auto delay = reinterpret_cast<NtDelayExecutionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));

  std::printf("wait,offered,wakes,p50_us,p90_us,p99_us,max_us,late_1ms\n");
  Probe("event with a timeout in ms", event != nullptr, wakes, [&](std::int64_t target) {
    const std::int64_t left = target - Counts();
    const auto ms = static_cast<DWORD>((left * 1000 + gFrequency - 1) / gFrequency);
    WaitForSingleObject(event, ms);
  });
  auto onTimer = [&](HANDLE t) {
    return [&, t](std::int64_t target) {
      const LARGE_INTEGER due = RelativeTo(target);
      SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE);
      const HANDLE both[2] = {event, t};
      WaitForMultipleObjects(2, both, FALSE, INFINITE);
    };
  };
  Probe("waitable timer", timer != nullptr, wakes, onTimer(timer));
  Probe("waitable timer of high resolution", precise != nullptr, wakes, onTimer(precise));
  Probe("NtDelayExecution", delay != nullptr, wakes, [&](std::int64_t target) {
    const LARGE_INTEGER due = RelativeTo(target);
    delay(FALSE, &due);
  });
  return 0;
}
