// library_lock.h - the library lock: every library routine runs inside it,
// on the thread that called it, and the library's own thread runs the timer
// callbacks inside it.
//
// A flag that is only ever tried, with the caller's bound, guards the lock's
// own record (owner, waiters); an event lets waiters sleep with a bound.
// Win32 primitives only: the DLL carries no thread library of the C++
// run-time.
#pragma once

#include <cstdint>

namespace korvan::win {

// The longest a client's call waits to get into the library before it gives
// up with its failure result (0 or FALSE, ERROR_TIMEOUT as the last error).
inline constexpr std::uint32_t kCallWaitMs = 1000;

// Waits until the lock is the calling thread's, at most until the clock
// (ClockMs) reads deadlineMs. False, with ERROR_TIMEOUT as the last error,
// when it could not get in; nothing else is changed then.
bool EnterLibraryBy(std::uint64_t deadlineMs);
// EnterLibraryBy(now + kCallWaitMs).
bool EnterLibrary();
// Lets go. When a thread is waiting, the lock is handed on to a waiter: the
// thread that let go, if it asks again at once, queues behind it, so the
// library's thread, which enters again after every callback, cannot keep
// client calls out.
void LeaveLibrary();

// The thread that holds the lock; 0 when it is free.
std::uint32_t LibraryOwner();
bool HoldsLibrary();

// Every routine of the host documented as inside the lock begins with this.
// In the checking build (KORVAN_CHECK_LOCK) a call without the lock ends the
// process, with a line on the standard error that names the routine; in
// any other build it is nothing.
#if defined(KORVAN_CHECK_LOCK)
void CheckHoldsLibrary(const char* routine);
#else
inline void CheckHoldsLibrary(const char*) {}
#endif

// Lets go of the lock for as long as it lives and takes it back, without a
// bound, when it ends (the library's own thread, between callbacks).
class LibraryUnlocked {
 public:
  LibraryUnlocked();
  ~LibraryUnlocked();
  LibraryUnlocked(const LibraryUnlocked&) = delete;
  LibraryUnlocked& operator=(const LibraryUnlocked&) = delete;
};

// Enters the library without a bound (the library's own thread).
void EnterLibraryWaiting();

// Closes what the lock made for its waiters (the module's detach, once no
// thread can call in).
void CloseLibraryLock();

// Tests only: hook runs on every thread that holds the lock's own guard, just
// before it lets go (to hold a thread there).
void SetInsideGuardHookForTesting(void (*hook)());
// Tests only: how often the lock was handed on to a waiter, and how often a
// waiter went to sleep, so far.
struct LockCounts {
  std::uint64_t handOvers = 0;
  std::uint64_t sleeps = 0;
};
LockCounts LockCountsForTesting();

}  // namespace korvan::win
