// library_lock.cpp - the library lock as a record guarded by a flag: who
// holds it, how many wait, and whether it was handed on to a waiter. The
// flag is only ever held for a few instructions, and only ever tried, with
// the caller's bound; waiters sleep on a semaphore with the flag let go. No
// SRW lock, condition variable or address wait: under Wine each of those
// has a lock of its own inside the system, and a thread killed in there
// leaves every later caller waiting for good, whatever its bound.
#include "platform/win/library_lock.h"

#include <windows.h>

#include <limits>

#include "platform/win/clock.h"

namespace korvan::win {
namespace {

::LONG guard = 0;             // 1 while a thread reads or changes the record
::HANDLE wakeups = nullptr;   // a count per waiter to wake; a stale count only wakes one early
::LONG owner = 0;             // the thread that holds the library; 0 when free
unsigned waiting = 0;         // threads asleep in Enter
bool handedOn = false;        // free, but kept for a thread that waited before it was let go
std::uint64_t handOvers = 0;  // how often it was handed on so far

// Takes the guard, by deadlineMs at the latest. False when it cannot: it
// was lost with a thread killed inside it, and so is the library.
bool TakeGuardBy(std::uint64_t deadlineMs) {
  for (unsigned tries = 0; InterlockedCompareExchange(&guard, 1, 0) != 0; ++tries) {
    if (ClockMs() >= deadlineMs) return false;
    Sleep(tries < 64 ? 0 : 1);
  }
  return true;
}

void (*volatile insideGuard)() = nullptr;

void LetGoOfGuard() {
  if (insideGuard != nullptr) insideGuard();
  InterlockedExchange(&guard, 0);
}

// Made by the first thread that has to wait, kept until the module's
// detach.
HANDLE Wakeups() {
  if (HANDLE made =
          static_cast<HANDLE>(InterlockedCompareExchangePointer(&wakeups, nullptr, nullptr)))
    return made;
  HANDLE made = CreateSemaphoreW(nullptr, 0, std::numeric_limits<::LONG>::max(), nullptr);
  if (made == nullptr) return nullptr;
  if (HANDLE first =
          static_cast<HANDLE>(InterlockedCompareExchangePointer(&wakeups, made, nullptr))) {
    CloseHandle(made);
    return first;
  }
  return made;
}

// Outside guard: wakes count waiters.
void Wake(unsigned count) {
  if (count != 0) ReleaseSemaphore(Wakeups(), static_cast<::LONG>(count), nullptr);
}

// Inside guard: takes the lock if the calling thread may. handOversSeen is
// the count when it began to wait: only a thread that waited before the
// last hand-over takes a handed-on lock.
bool TryTake(std::uint64_t handOversSeen) {
  if (owner != 0) return false;
  if (handedOn) {
    if (handOversSeen == handOvers) return false;
    handedOn = false;
  }
  InterlockedExchange(&owner, static_cast<::LONG>(GetCurrentThreadId()));
  return true;
}

bool Enter(std::uint64_t deadlineMs) {
  if (!TakeGuardBy(deadlineMs)) return false;
  const std::uint64_t handOversSeen = handOvers;
  if (TryTake(handOversSeen)) {
    LetGoOfGuard();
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
    LetGoOfGuard();
    if (HANDLE sleepOn = Wakeups())
      WaitForSingleObject(sleepOn, waitMs);
    else
      Sleep(1);
    if (!TakeGuardBy(deadlineMs)) return false;
  }
  --waiting;
  // The hand-over may have been kept for this thread: it is anybody's now.
  const bool wake = !taken && handedOn;
  if (wake) handedOn = false;
  const unsigned others = waiting;
  LetGoOfGuard();
  if (wake) Wake(others);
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
  // Held by the caller, the lock is lost if the guard is: it stays held.
  if (!TakeGuardBy(ClockMs() + kCallWaitMs)) return;
  InterlockedExchange(&owner, 0);
  const unsigned others = waiting;
  handedOn = others != 0;
  if (handedOn) ++handOvers;
  LetGoOfGuard();
  Wake(others);
}

std::uint32_t LibraryOwner() {
  return static_cast<std::uint32_t>(InterlockedCompareExchange(&owner, 0, 0));
}

bool HoldsLibrary() { return LibraryOwner() == GetCurrentThreadId(); }

void SetInsideGuardHookForTesting(void (*hook)()) { insideGuard = hook; }

void CloseLibraryLock() {
  if (HANDLE made = static_cast<HANDLE>(InterlockedExchangePointer(&wakeups, nullptr)))
    CloseHandle(made);
}

LibraryUnlocked::LibraryUnlocked() { LeaveLibrary(); }
LibraryUnlocked::~LibraryUnlocked() { EnterLibraryWaiting(); }

}  // namespace korvan::win
