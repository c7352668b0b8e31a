// clock.cpp - the emulated host's clock and tick grid: the run time, the
// tick count, the time a procedure takes, and where the ticks fall.
#include "platform/emu/clock.h"

#include <thread>

#include "platform/emu/thread_guard.h"

namespace korvan::host {

namespace {

// The 55 ms tick in 64 bits, with a constant divisor, up to run times of
// some 580,000 years; beyond them in 128 bits.
constexpr Millis kTick55Num = 54925;
constexpr Millis kTick55Den = 1000;
constexpr Millis kTick55Exact = (~Millis{0} - 2 * kTick55Num) / kTick55Den;

[[gnu::noinline, gnu::cold]] Millis Tick55Wide(Millis target) {
  using U = unsigned __int128;
  const U k = (U{target} * kTick55Den + kTick55Num - 1) / kTick55Num;
  const U t = k * kTick55Num / kTick55Den;
  return t > U{~Millis{0}} ? ~Millis{0} : static_cast<Millis>(t);
}

}  // namespace

Millis TickOnGrid(Millis target, unsigned resolution) {
  if (resolution == 55) {
    if (target > kTick55Exact) [[unlikely]]
      return Tick55Wide(target);
    const Millis k = (target * kTick55Den + kTick55Num - 1) / kTick55Num;
    return k * kTick55Num / kTick55Den;
  }
  const Millis k = target / resolution + (target % resolution != 0);
  return k > ~Millis{0} / resolution ? ~Millis{0} : k * resolution;
}

Millis TickAfter(Millis t) {
  const unsigned r = HostState().options.resolution;
  return r == 0 ? t : TickAtOrAfter(t + 1, r);
}

Millis NextRepeat(Millis now, WORD interval) {
  if (interval == 0) return TickAfter(now);
  return TickAtOrAfter(now + interval, HostState().options.resolution);
}

Millis Now() {
  CheckThread("Now");
  return NowChecked();
}

void Busy(Millis ms) {
  CheckThread("Busy");
  State& g = HostState();
  if (g.options.realTime) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else {
    g.virtualNow += ms;
  }
}

}  // namespace korvan::host

namespace korvan {

namespace {

// The tick count in real time, apart: the usual call, in virtual time, then
// needs no frame of its own.
[[gnu::noinline]] DWORD RealTickCount() {
  return static_cast<DWORD>(host::HostState().options.startTick + host::NowChecked());
}

}  // namespace

DWORD GetCurrentTime() {
  host::CheckThread("GetCurrentTime");
  const host::State& g = host::HostState();
  if (g.options.realTime) return RealTickCount();
  return static_cast<DWORD>(g.options.startTick + g.virtualNow);
}

}  // namespace korvan
