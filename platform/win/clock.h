// clock.h - the Windows host's clock: the performance counter in whole
// milliseconds, the grid every due time of the host lies on.
//
// Declared without windows.h, as every header of the host (win_host.h).
#pragma once

#include <cstdint>

namespace korvan::win {

// Milliseconds of the performance counter, whole and rounded down; only
// grows. GetCurrentTime is its low 32 bits, so the scheduler's tick and the
// host's due times share one grid.
std::uint64_t ClockMs();

// The performance counter itself and its counts per millisecond (not a
// whole number), for waits that end between two milliseconds.
std::int64_t ClockCounts();
double ClockCountsPerMs();

// The count at which millisecond ms of ClockMs begins.
std::int64_t CountsAtMs(std::uint64_t ms);

// A sleep that nothing wakes until the counter reaches `counts` (ntdll's
// NtDelayExecution, in 100 ns units); returns at once when it has. Looked up
// by SetUpShortSleep, at load; without it, returns at once.
void SleepUntilCounts(std::int64_t counts);
void SetUpShortSleep();

// Whether a short sleep here ends within kShortSleepSlackMs of its time:
// under Wine it does (a select(2) in the process, about 0.1 ms late);
// Windows at its default timer resolution rounds it up to its next tick.
// Tries a 0.2 ms sleep up to three times, so it may take that many ticks.
inline constexpr double kShortSleepSlackMs = 0.5;
bool ShortSleepsArePrecise();

}  // namespace korvan::win
