// clock.cpp - QueryPerformanceCounter in milliseconds. GetTickCount moves in
// steps of the system tick (about 16 ms under Wine), too coarse for due
// times; the counter is read without a lock or a system-wide call.
#include "platform/win/clock.h"

#include <windows.h>

namespace korvan::win {
namespace {

// Read on first use. Threads that race to it write the same value; a
// function-local static would bring in the run-time's thread library for
// its guard.
std::int64_t frequency = 0;

using DelayExecutionProc = LONG(NTAPI*)(BOOLEAN alertable, const LARGE_INTEGER* interval);
DelayExecutionProc delayExecution = nullptr;

std::int64_t Frequency() {
  if (frequency == 0) {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    frequency = value.QuadPart;
  }
  return frequency;
}

}  // namespace

std::int64_t ClockCounts() {
  LARGE_INTEGER value;
  QueryPerformanceCounter(&value);
  return value.QuadPart;
}

double ClockCountsPerMs() { return static_cast<double>(Frequency()) / 1000.0; }

std::uint64_t ClockMs() {
  // Split so that the product cannot overflow however long the system runs.
  const std::int64_t perSecond = Frequency();
  const std::int64_t counts = ClockCounts();
  return static_cast<std::uint64_t>(counts / perSecond) * 1000u +
         static_cast<std::uint64_t>(counts % perSecond * 1000 / perSecond);
}

std::int64_t CountsAtMs(std::uint64_t ms) {
  const std::int64_t perSecond = Frequency();
  const auto seconds = static_cast<std::int64_t>(ms / 1000u);
  const auto rest = static_cast<std::int64_t>(ms % 1000u);
  // Rounded up, so that ClockMs() at this count is ms.
  return seconds * perSecond + (rest * perSecond + 999) / 1000;
}

void SetUpShortSleep() {
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    delayExecution = reinterpret_cast<DelayExecutionProc>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtDelayExecution")));
  }
}

void SleepUntilCounts(std::int64_t counts) {
  const std::int64_t left = counts - ClockCounts();
  if (left <= 0 || delayExecution == nullptr) return;
  LARGE_INTEGER interval;
  // Relative, in 100 ns units, rounded up.
  interval.QuadPart = -((left * 10'000'000 + Frequency() - 1) / Frequency());
  delayExecution(FALSE, &interval);
}

bool ShortSleepsArePrecise() {
  if (delayExecution == nullptr) return false;
  const double perMs = ClockCountsPerMs();
  for (int trial = 0; trial < 3; ++trial) {
    const std::int64_t until = ClockCounts() + static_cast<std::int64_t>(0.2 * perMs);
    SleepUntilCounts(until);
    if (static_cast<double>(ClockCounts() - until) / perMs < kShortSleepSlackMs) return true;
  }
  return false;
}

}  // namespace korvan::win
