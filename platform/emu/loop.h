// loop.h - the emulated host's message loop and the burst of the timer
// callback it runs, as the other units reach them.
#pragma once

#include "platform/burst.h"
#include "platform/emu/host_state.h"

namespace korvan::host {

#pragma GCC visibility push(hidden)

// A message the innermost timer callback hands over itself (not one that a
// procedure it called sends on): part of its burst's record.
[[gnu::noinline]] void NoteDelivery(const BurstDelivery& d);

#pragma GCC visibility pop

}  // namespace korvan::host
