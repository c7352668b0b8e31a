// clock.h - the emulated host's clock, virtual or real, and its tick grid.
#pragma once

#include <chrono>

#include "platform/emu/host_state.h"

namespace korvan::host {

#pragma GCC visibility push(hidden)

// The run time, with the thread already checked.
inline Millis NowChecked() {
  const State& g = HostState();
  if (!g.options.realTime) return g.virtualNow;
  return static_cast<Millis>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g.realStart).count());
}

// Tick instants: k*R ms of run time, or floor(k * 54.925) for the original
// 55 ms tick; every instant at resolutions 0 and 1. The first tick instant at
// or after `target`; TickOnGrid for resolutions above 1.
Millis TickOnGrid(Millis target, unsigned resolution);
inline Millis TickAtOrAfter(Millis target, unsigned resolution) {
  return resolution <= 1 ? target : TickOnGrid(target, resolution);
}

// The first tick instant after `t`: the host's minimum interval. Resolution
// 0 has none.
Millis TickAfter(Millis t);

// When a timer fires again after firing at `now`: its interval on, on the
// tick grid; at interval 0, the next tick.
Millis NextRepeat(Millis now, WORD interval);

#pragma GCC visibility pop

}  // namespace korvan::host
