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

}  // namespace

bool EnterCall(bool mayStartThread, CallEntry& entry) {
  const std::uint64_t deadlineMs = ClockMs() + kCallWaitMs;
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
  AllowTimerThreadStart(false);
  LeaveLibrary();
  UnlockLoader(entry);
}

bool AttachProcess(void* hModule) {
  DisableThreadLibraryCalls(static_cast<HMODULE>(hModule));
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    lockLoader = reinterpret_cast<LockLoaderProc>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    unlockLoader = reinterpret_cast<UnlockLoaderProc>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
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
