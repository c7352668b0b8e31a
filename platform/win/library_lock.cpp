// library_lock.cpp - the library lock as a record guarded by an SRW lock:
// who holds it, how many wait, and whether it was handed on to a waiter.
// The SRW lock itself is only ever held for a few instructions.
#include "platform/win/library_lock.h"

#include <windows.h>

#include <limits>

#include "platform/win/clock.h"

namespace korvan::win {
namespace {

SRWLOCK guard = SRWLOCK_INIT;
CONDITION_VARIABLE released = CONDITION_VARIABLE_INIT;
::DWORD owner = 0;            // holds the library; 0 when free
unsigned waiting = 0;         // threads asleep in Enter
bool handedOn = false;        // free, but kept for a thread that waited before it was let go
std::uint64_t handOvers = 0;  // how often it was handed on so far

// Inside guard: takes the lock if the calling thread may. handOversSeen is
// the count when it began to wait: only a thread that waited before the
// last hand-over takes a handed-on lock.
bool TryTake(std::uint64_t handOversSeen) {
  if (owner != 0) return false;
  if (handedOn) {
    if (handOversSeen == handOvers) return false;
    handedOn = false;
  }
  owner = GetCurrentThreadId();
  return true;
}

bool Enter(std::uint64_t deadlineMs) {
  AcquireSRWLockExclusive(&guard);
  const std::uint64_t handOversSeen = handOvers;
  if (TryTake(handOversSeen)) {
    ReleaseSRWLockExclusive(&guard);
    return true;
  }
  ++waiting;
  bool taken = false;
  for (;;) {
    if (TryTake(handOversSeen)) {
      taken = true;
      break;
    }
    const std::uint64_t nowMs = ClockMs();
    if (nowMs >= deadlineMs) break;
    const std::uint64_t leftMs = deadlineMs - nowMs;
    const ::DWORD waitMs = leftMs >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(leftMs);
    SleepConditionVariableSRW(&released, &guard, waitMs, 0);
  }
  --waiting;
  // The hand-over may have been kept for this thread: it is anybody's now.
  const bool wake = !taken && handedOn;
  if (wake) handedOn = false;
  ReleaseSRWLockExclusive(&guard);
  if (wake) WakeAllConditionVariable(&released);
  return taken;
}

}  // namespace

bool EnterLibraryBy(std::uint64_t deadlineMs) {
  if (Enter(deadlineMs)) return true;
  SetLastError(ERROR_TIMEOUT);
  return false;
}

bool EnterLibrary() { return EnterLibraryBy(ClockMs() + kCallWaitMs); }

void EnterLibraryWaiting() { Enter(std::numeric_limits<std::uint64_t>::max()); }

void LeaveLibrary() {
  AcquireSRWLockExclusive(&guard);
  owner = 0;
  const bool wake = waiting != 0;
  handedOn = wake;
  if (wake) ++handOvers;
  ReleaseSRWLockExclusive(&guard);
  if (wake) WakeAllConditionVariable(&released);
}

std::uint32_t LibraryOwner() {
  AcquireSRWLockShared(&guard);
  const ::DWORD holder = owner;
  ReleaseSRWLockShared(&guard);
  return holder;
}

bool HoldsLibrary() { return LibraryOwner() == GetCurrentThreadId(); }

LibraryUnlocked::LibraryUnlocked() { LeaveLibrary(); }
LibraryUnlocked::~LibraryUnlocked() { EnterLibraryWaiting(); }

}  // namespace korvan::win
