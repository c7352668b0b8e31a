// thread_guard.h - the emulated host's thread guard. Every Reset() starts a
// new epoch (so does every module's last FreeModule, for the drivers that
// bind exports); a thread that has passed the full check of the epoch
// remembers it, so the check on every service call after the first is one
// comparison with a thread-local copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/emu/host.h"

namespace korvan::host {

#pragma GCC visibility push(hidden)

extern std::atomic<std::thread::id> gHostThread;  // the thread that last called Reset()
extern std::atomic<std::uint64_t> gRuns;          // Reset() calls so far
// Constant-initialised, so that other files read it with no call to set it up.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local std::uint64_t tCheckedEpoch;

[[gnu::noinline]] void CheckThreadFully(const char* service);

inline void CheckThreadFast(const char* service) {
  if (tCheckedEpoch == Epoch()) [[likely]]
    return;
  CheckThreadFully(service);
}

#pragma GCC visibility pop

}  // namespace korvan::host
