// win_host.h - what the module's entry and export gate ask of the Windows
// host.
//
// Declared without windows.h on purpose, as every header of the host: its
// macros (SendMessage, PostMessage, GetCurrentTime, TRUE, ...) would rename
// the korvan:: services in any file that defines them. Only the host's .cpp
// files include windows.h.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace korvan::win {

// The one data segment and instance the module's load routine is given.
inline constexpr WORD kDataSegment = 0x0001;
inline constexpr HINSTANCE kInstance = 0x0001;

// A client's call inside the library. EnterCall gets the calling thread in
// within the call's bound (library_lock.h, kCallWaitMs): false, with
// ERROR_TIMEOUT as the last error and nothing changed, when it cannot. A
// call that may start the library's thread (mayStartThread) first takes the
// loader lock, within the same bound, since the thread's module reference
// needs it; the lock order is the loader lock, then the library lock.
// A call that started the library's thread returns once that thread runs,
// within the same bound, unless the caller itself holds the loader lock (a
// call from a DllMain), which the thread's start waits for.
struct CallEntry {
  bool loaderLocked = false;
  std::uintptr_t loaderCookie = 0;
  std::uint64_t deadlineMs = 0;
};
bool EnterCall(bool mayStartThread, CallEntry& entry);
void LeaveCall(CallEntry& entry);

// The schedule was deleted (inside the call): work handed over for it and
// not yet taken by its window's thread is dropped.
void ForgetSchedule(HLOCAL hSchedule);
// Whether the calling thread is inside a scheduled sent delivery.
bool InScheduledDelivery();

// What the module entry asks of the host. AttachProcess sets up the host for
// the module whose system handle is hModule (false: the load must fail);
// AbandonAttach undoes it when the load routine refused; DetachProcess runs
// when the module is freed while the process goes on.
bool AttachProcess(void* hModule);
void AbandonAttach();
void DetachProcess();

}  // namespace korvan::win
