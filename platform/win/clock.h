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

}  // namespace korvan::win
