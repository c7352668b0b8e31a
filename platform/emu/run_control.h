// run_control.h - the emulated host's run as its units end it. Reset(), the
// options, Stop() and LastError() are the drivers' (host.h).
#pragma once

#include <string>

#include "platform/emu/host.h"

namespace korvan::host {

#pragma GCC visibility push(hidden)

// Ends the run with `status`, the reason in LastError(): every loop returns
// that status until Reset(). A later reason does not replace the first.
void Halt(RunStatus status, std::string text);

#pragma GCC visibility pop

}  // namespace korvan::host
