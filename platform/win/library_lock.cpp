// library_lock.cpp - the library lock as a record guarded by a flag: who
// holds it, how many wait, and whether it was handed on to a waiter. The
// flag is only ever held for a few instructions, and only ever tried, with
// the caller's bound; waiters sleep on an event with the flag let go. No
// SRW lock, condition variable or address wait: under Wine each of those
// has a lock of its own inside the system, and a thread killed in there
// leaves every later caller waiting for good, whatever its bound.
#include "platform/win/library_lock.h"

#include <windows.h>

#include <limits>

#include "platform/win/clock.h"

namespace korvan::win {
namespace {

::LONG guard = 0;               // 1 while a thread reads or changes the record
::HANDLE wakeups = nullptr;     // set while the lock is free for a waiter, until one takes it
bool wakeupsSet = false;        // whether wakeups is set
::LONG owner = 0;               // the thread that holds the library; 0 when free
unsigned waiting = 0;           // threads waiting in Enter
unsigned sleeping = 0;          // of those, the ones asleep on wakeups
bool handedOn = false;          // free, but kept for a thread that waited before it was let go
std::uint64_t handOvers = 0;    // how often it was handed on so far
std::uint64_t sleepsSoFar = 0;  // how often a waiter went to sleep on wakeups

// Takes the guard, by deadlineMs at the latest. False when it cannot: it
// was lost with a thread killed inside it, and so is the library.
// Its holder may be inside SetEvent for some microseconds: it yields for the
// first 2 ms, and sleeps after that.
bool TakeGuardBy(std::uint64_t deadlineMs) {
  std::uint64_t firstMs = 0;
  while (InterlockedCompareExchange(&guard, 1, 0) != 0) {
    const std::uint64_t nowMs = ClockMs();
    if (nowMs >= deadlineMs) return false;
    if (firstMs == 0) firstMs = nowMs;
    Sleep(nowMs - firstMs < 2 ? 0 : 1);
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
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (made == nullptr) return nullptr;
  if (HANDLE first =
          static_cast<HANDLE>(InterlockedCompareExchangePointer(&wakeups, made, nullptr))) {
    CloseHandle(made);
    return first;
  }
  return made;
}

// A holder keeps the lock for microseconds (a piece of work taken, some
// handed over): a waiter yields for this long before it sleeps on the
// event, since a sleep and its wake-up cost each side a request to the
// system (the wineserver, under Wine) for every hand-over, which is many
// times the time the lock is held.
constexpr double kYieldBeforeSleepMs = 0.05;

// Inside guard: wakes every waiter that sleeps, or lets them sleep again.
// One that only yields takes a hand-over without it.
void WakeWaiters() {
  if (wakeupsSet || sleeping == 0) return;
  if (HANDLE event = Wakeups()) SetEvent(event);
  wakeupsSet = true;
}
void LetWaitersSleep() {
  if (!wakeupsSet) return;
  ResetEvent(Wakeups());
  wakeupsSet = false;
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
  LetWaitersSleep();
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
  const std::int64_t yieldUntil =
      ClockCounts() + static_cast<std::int64_t>(kYieldBeforeSleepMs * ClockCountsPerMs());
  for (;;) {
    if (TryTake(handOversSeen)) {
      taken = true;
      break;
    }
    const std::uint64_t nowMs = ClockMs();
    if (nowMs >= deadlineMs) break;
    const std::uint64_t leftMs = deadlineMs - nowMs;
    const ::DWORD waitMs = leftMs >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(leftMs);
    // A hand-over kept for another waiter is taken within moments: it
    // yields until then.
    const bool forAnother = wakeupsSet;
    const bool sleeps = !forAnother && ClockCounts() >= yieldUntil;
    if (sleeps) {
      ++sleeping;
      ++sleepsSoFar;
    }
    LetGoOfGuard();
    HANDLE sleepOn = sleeps ? Wakeups() : nullptr;
    if (sleepOn == nullptr)
      Sleep(0);
    else
      WaitForSingleObject(sleepOn, waitMs);
    if (!TakeGuardBy(deadlineMs)) return false;
    if (sleeps) --sleeping;
  }
  --waiting;
  // The hand-over may have been kept for this thread: it is anybody's now.
  if (!taken && handedOn) {
    handedOn = false;
    if (waiting != 0) WakeWaiters();
  }
  LetGoOfGuard();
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
  handedOn = waiting != 0;
  if (handedOn) {
    ++handOvers;
    WakeWaiters();
  }
  LetGoOfGuard();
}

std::uint32_t LibraryOwner() {
  return static_cast<std::uint32_t>(InterlockedCompareExchange(&owner, 0, 0));
}

bool HoldsLibrary() { return LibraryOwner() == GetCurrentThreadId(); }

#if defined(KORVAN_CHECK_LOCK)
void CheckHoldsLibrary(const char* routine) {
  if (HoldsLibrary()) return;
  char line[160];
  const int n = wsprintfA(line, "KORVAN.DLL: %s called outside the library lock\r\n", routine);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
}
#endif

void SetInsideGuardHookForTesting(void (*hook)()) { insideGuard = hook; }

LockCounts LockCountsForTesting() {
  if (!TakeGuardBy(ClockMs() + kCallWaitMs)) return {};
  const LockCounts counts{handOvers, sleepsSoFar};
  LetGoOfGuard();
  return counts;
}

void CloseLibraryLock() {
  if (HANDLE made = static_cast<HANDLE>(InterlockedExchangePointer(&wakeups, nullptr)))
    CloseHandle(made);
  wakeupsSet = false;
}

LibraryUnlocked::LibraryUnlocked() { LeaveLibrary(); }
LibraryUnlocked::~LibraryUnlocked() { EnterLibraryWaiting(); }

}  // namespace korvan::win
