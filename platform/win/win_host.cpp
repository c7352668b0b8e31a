// win_host.cpp - the host's set-up and tear-down, and a client call's way
// into the library: the loader lock when the call may start the library's
// thread, then the library lock.
#include "platform/win/win_host.h"

#include <windows.h>

#include "platform/win/answers.h"
#include "platform/win/clock.h"
#include "platform/win/handover.h"
#include "platform/win/library_lock.h"
#include "platform/win/timer_thread.h"

namespace korvan::win {
namespace {

// ntdll's loader lock, taken without waiting (flag 2, "try only"; the
// disposition is 1 when it was taken). Looked up at load, when the loader
// lock is held anyway: a look-up later would wait for it.
using LockLoaderProc = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using UnlockLoaderProc = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);
constexpr ULONG kLoaderLockTryOnly = 2;
constexpr ULONG kLoaderLockTaken = 1;
LockLoaderProc lockLoader = nullptr;
UnlockLoaderProc unlockLoader = nullptr;

bool LockLoaderBy(std::uint64_t deadlineMs, CallEntry& entry) {
  if (lockLoader == nullptr || unlockLoader == nullptr) return true;  // nothing to take
  for (;;) {
    ULONG disposition = 0;
    ULONG_PTR cookie = 0;
    if (lockLoader(kLoaderLockTryOnly, &disposition, &cookie) >= 0 &&
        disposition == kLoaderLockTaken) {
      entry.loaderLocked = true;
      entry.loaderCookie = cookie;
      return true;
    }
    if (ClockMs() >= deadlineMs) return false;
    Sleep(1);
  }
}

void UnlockLoader(CallEntry& entry) {
  if (!entry.loaderLocked) return;
  unlockLoader(0, entry.loaderCookie);
  entry.loaderLocked = false;
}

// The loader lock's critical section, as the process's PEB names it (at
// 0xA0 on x86, 0x110 on x64, on Windows and in Wine); found at load.
using GetPebProc = BYTE*(NTAPI*)();
constexpr std::size_t kPebLoaderLockOffset = sizeof(void*) == 8 ? 0x110 : 0xA0;
const RTL_CRITICAL_SECTION* loaderSection = nullptr;

// Whether the calling thread holds the loader lock: the section's owner is
// a thread id. Without the section it is taken as held, so that nothing
// waits for what the loader lock may hold up.
bool HoldsLoaderLock() {
  if (loaderSection == nullptr) return true;
  const volatile HANDLE& owner = loaderSection->OwningThread;
  return reinterpret_cast<std::uintptr_t>(owner) == GetCurrentThreadId();
}

}  // namespace

bool EnterCall(bool mayStartThread, CallEntry& entry) {
  const std::uint64_t deadlineMs = ClockMs() + kCallWaitMs;
  entry.deadlineMs = deadlineMs;
  // Read outside the lock, so checked again inside it.
  bool needsLoader = mayStartThread && !TimerThreadRunning();
  for (;;) {
    if (needsLoader && !entry.loaderLocked && !LockLoaderBy(deadlineMs, entry)) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    if (!EnterLibraryBy(deadlineMs)) {
      UnlockLoader(entry);
      return false;
    }
    needsLoader = mayStartThread && !TimerThreadRunning();
    if (!needsLoader || entry.loaderLocked || lockLoader == nullptr) break;
    LeaveLibrary();  // the thread ended meanwhile: the loader lock comes first
  }
  AllowTimerThreadStart(entry.loaderLocked || lockLoader == nullptr);
  return true;
}

void LeaveCall(CallEntry& entry) {
  const bool startedThread = TimerThreadStartedInCall();
  AllowTimerThreadStart(false);
  LeaveLibrary();
  UnlockLoader(entry);
  if (startedThread && !HoldsLoaderLock()) AwaitTimerThreadRunning(entry.deadlineMs);
}

bool AttachProcess(void* hModule) {
  DisableThreadLibraryCalls(static_cast<HMODULE>(hModule));
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    lockLoader = reinterpret_cast<LockLoaderProc>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    unlockLoader = reinterpret_cast<UnlockLoaderProc>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    if (auto getPeb = reinterpret_cast<GetPebProc>(
            reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetCurrentPeb"))))
      loaderSection =
          *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(getPeb() + kPebLoaderLockOffset);
  }
  ClockMs();  // reads the counter's frequency now
  if (!SetUpTimers()) return false;
  if (!SetUpHandOver()) {
    TearDownTimers();
    return false;
  }
  return true;
}

void ForgetSchedule(korvan::HLOCAL hSchedule) { ForgetWork(hSchedule); }

bool InScheduledDelivery() { return InDelivery(); }

void AbandonAttach() {
  TearDownHandOver();
  TearDownAnswers();
  TearDownTimers();
  CloseLibraryLock();
}

void DetachProcess() {
  // The library's thread holds a reference while it runs: it has ended, and
  // no timer is left to fire.
  TearDownHandOver();
  TearDownAnswers();
  TearDownTimers();
  CloseLibraryLock();
}

}  // namespace korvan::win
