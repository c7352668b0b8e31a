// host_state.cpp - the run's state and its last error.
#include "platform/emu/host_state.h"

namespace korvan::host {

State gState;

namespace detail {

void SetLastError(std::string text) { HostState().lastError = std::move(text); }

}  // namespace detail

}  // namespace korvan::host
