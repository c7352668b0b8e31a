// win_host.h - the Windows host's internals, shared by its translation units
// and the module's export gate.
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

// The longest a client's call waits to get into the library before it gives
// up with its failure result (0 or FALSE, ERROR_TIMEOUT as the last error).
inline constexpr DWORD kCallWaitMs = 1000;
// The longest the library's thread waits for a window procedure on another
// thread to return from a sent delivery. Past it the delivery is left to run
// on its own, and that thread gets no further sent deliveries until it has
// answered.
inline constexpr DWORD kSendWaitMs = 1000;
// Intervals below this are raised to it, as the system's SetTimer does.
inline constexpr DWORD kTimerMinimumMs = 10;

DWORD Tick();

// The library lock: every library routine runs inside it, on the thread that
// called it. EnterLibrary waits at most kCallWaitMs; false when it could not
// get in.
bool EnterLibrary();
void LeaveLibrary();

// Timers, armed and killed from any thread inside the library lock. Their
// callbacks run on the library's own thread, inside the lock; the thread is
// started by the first timer and ends when none is left.
WORD ArmTimer(WORD wIDEvent, WORD wElapse, TIMERPROC lpTimerFunc);
BOOL DisarmTimer(WORD wIDEvent);

BOOL Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Called inside the library lock; lets go of it while the receiving window
// procedure runs, so that the procedure (and any other thread) may call in.
LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// What the module entry asks of the host. AttachProcess sets up the host for
// the module whose system handle is hModule (false: the load must fail);
// AbandonAttach undoes it when the load routine refused; DetachProcess runs
// when the module is freed while the process goes on.
bool AttachProcess(void* hModule);
void AbandonAttach();
void DetachProcess();

}  // namespace korvan::win
