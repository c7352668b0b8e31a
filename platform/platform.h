// platform.h - the services KORVAN takes from its platform, at the platform's
// own integer widths.
//
// This is the only platform header the scheduler and the module shell
// include. Every host (the emulated one in platform/emu, the Windows one in
// platform/win) supplies exactly these names. They live in namespace korvan so
// that a host built on a real system can define them next to that system's
// own API of the same names without a clash; the core never learns which host
// it runs on.
#pragma once

#include <cstdint>

#if defined(_WIN32)
struct HWND__;  // the native window handle, declared as the system does
#endif

namespace korvan {

// Integer widths of the platform.
using WORD = std::uint16_t;   // 16-bit unsigned
using DWORD = std::uint32_t;  // 32-bit unsigned
using INT16 = std::int16_t;
using HLOCAL = std::uint16_t;     // handle of a local-heap block; 0 is none
using HINSTANCE = std::uint16_t;  // module instance
using LPSTR = char*;

// The types a window message crosses the client boundary with. On the
// emulated host they keep their 16-bit widths; on Windows they are the
// native ones, as 16-bit code was carried to 32 and 64 bits.
#if defined(_WIN32)
using HWND = ::HWND__*;
using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using BOOL = int;
#else
using HWND = std::uint16_t;
using UINT = std::uint16_t;
using WPARAM = std::uint16_t;
using LPARAM = std::int32_t;
using LRESULT = std::int32_t;
using BOOL = std::int16_t;
#endif

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline constexpr WORD LMEM_MOVEABLE = 0x0002;
inline constexpr UINT WM_TIMER = 0x0113;

// The timer callback: (window 0, WM_TIMER, timer identifier, tick count).
using TIMERPROC = WORD (*)(HWND hwnd, UINT wMsg, INT16 nID, DWORD dwTime);

// USER: clock, timers, messages.

// Milliseconds since the platform started; only grows, wraps at 2^32.
DWORD GetCurrentTime();
// A timer that calls lpTimerFunc every wElapse milliseconds until killed.
// Returns its nonzero identifier, or 0 when no timer could be made.
WORD SetTimer(HWND hwnd, WORD nIDEvent, WORD wElapse, TIMERPROC lpTimerFunc);
BOOL KillTimer(HWND hwnd, WORD wIDEvent);
// Queues the message for the window and returns without running its
// procedure. FALSE when the window does not exist.
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Runs the window procedure now and returns its result; anything, this
// library included, may run before it returns. 0 when the window does not
// exist.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// KERNEL: the caller's local heap and its data segment.

// Sets up a local heap over wSegment from wStart to wEnd. FALSE on failure.
BOOL LocalInit(WORD wSegment, WORD wStart, WORD wEnd);
// A new block of wBytes; with LMEM_MOVEABLE the block may move whenever it
// is not locked. Contents undefined. 0 when the heap cannot supply it.
HLOCAL LocalAlloc(WORD wFlags, WORD wBytes);
// Address of the block, valid until the matching LocalUnlock. Locks nest.
void* LocalLock(HLOCAL hMem);
BOOL LocalUnlock(HLOCAL hMem);
// Unlocks a data segment; 0xFFFF names the caller's own.
void UnlockSegment(WORD wSegment);

}  // namespace korvan
