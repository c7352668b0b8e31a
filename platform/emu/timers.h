// timers.h - the emulated host's timers as the other units reach them: the
// timers of a module that is unloaded. SetTimer and KillTimer are the
// platform's (platform.h), Timers() the drivers' (host.h).
#pragma once

namespace korvan::host::detail {

// Kills every live timer whose callback address lies in [lo, hi).
void KillTimersIn(const void* lo, const void* hi);

}  // namespace korvan::host::detail
