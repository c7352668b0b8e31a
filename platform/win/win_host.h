// win_host.h - the Windows host's internals, shared by its translation units.
//
// Declared without windows.h on purpose: its macros (SendMessage,
// PostMessage, GetCurrentTime, TRUE, ...) would rename the korvan:: services
// in any file that defines them. Only win_host.cpp includes windows.h.
#pragma once

#include "platform/platform.h"

namespace korvan::win {

// The one data segment and instance the module's load routine is given.
inline constexpr WORD kDataSegment = 0x0001;
inline constexpr HINSTANCE kInstance = 0x0001;

DWORD Tick();

// Timers with no window, on the calling thread, which must be the owner.
// Identifiers are 16-bit ones of this host's own, mapped to the native ones.
WORD ArmTimer(WORD wIDEvent, WORD wElapse, TIMERPROC lpTimerFunc);
BOOL DisarmTimer(WORD wIDEvent);

BOOL Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// The owner thread: the one that runs every library routine, so that the
// library's single timer and its unlocked state stay on one thread. It is the
// first thread that calls an export (again the first one after the owner has
// ended).
//
// True when the calling thread is the owner, making it the owner when there
// is none.
bool ClaimOwner();
// Runs lpfnProc(pArgs) on the owner thread, through a sent message that the
// owner handles the next time it reads its message queue or waits in a
// SendMessage of its own; the caller waits. False when the owner thread has
// ended, with ERROR_INVALID_THREAD_ID as the thread's last error.
using GATEPROC = void (*)(void* pArgs);
bool RunOnOwner(GATEPROC lpfnProc, void* pArgs);

// What the module entry asks of the host. AttachProcess sets up the host for
// the module whose system handle is hModule (false: the load must fail);
// AbandonAttach undoes it when the load routine refused. DetachThread runs
// for every thread that ends, DetachProcess when the module is freed while
// the process goes on.
bool AttachProcess(void* hModule);
void AbandonAttach();
void DetachThread();
void DetachProcess();

}  // namespace korvan::win
