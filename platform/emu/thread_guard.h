// thread_guard.h - the emulated host's thread guard and its epoch. Every
// Reset() starts a new epoch (so does every module's last FreeModule, for
// the drivers that bind exports); a thread that has passed the full check of
// the epoch remembers it, so the check on every service call after the first
// is one comparison with a thread-local copy.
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

// Whether this thread has passed the full check in the present epoch.
inline bool ThreadChecked() { return tCheckedEpoch == Epoch(); }

// The full check: a thread that is the host's, or the first to call before
// any Reset() (which it adopts as the host's), records the epoch; any other
// aborts, naming the service.
[[gnu::noinline]] void CheckThreadFully(const char* service);

// The thread check of every service: aborts, naming the service, when called
// on a thread that is not the host's (the one that last called Reset()).
// Modules, which do not see this header, check through CheckedEpoch (host.h).
inline void CheckThread(const char* service) {
  if (ThreadChecked()) [[likely]]
    return;
  CheckThreadFully(service);
}

#pragma GCC visibility pop

namespace detail {

// Moves the epoch on (host.h, Epoch()): a run starts, or a module's last
// reference is gone.
void NewEpoch();

// For tests of the thread guard: called inside a thread's full check, once
// it has found itself the host's thread and before it records the epoch it
// checked, so that a Reset() on another thread can be put in between.
void SetThreadCheckHook(void (*hook)());

}  // namespace detail

}  // namespace korvan::host
