// services.cpp - the platform services of platform.h on Windows: the clock
// (clock.cpp), the host's own timers (timer_thread.cpp), the system's
// messages (deliveries.cpp), the local heap (records.cpp, one per module,
// in the module's single data instance).
#include "platform/platform.h"
#include "platform/win/clock.h"
#include "platform/win/deliveries.h"
#include "platform/win/records.h"
#include "platform/win/timer_thread.h"
#include "platform/win/win_host.h"

namespace korvan {

static win::RecordStore heapLocal(win::kDataSegment);

// The scheduler holds the entry it delivers locked across the hand-over, and
// every routine leaves each lock count as it found it; so the block that
// took the outermost lock still held names the schedule being delivered.
static unsigned locksHeld = 0;
static HLOCAL outermostLocked = 0;

DWORD GetCurrentTime() { return static_cast<DWORD>(win::ClockMs()); }

WORD SetTimer(HWND hwnd, WORD nIDEvent, WORD wElapse, TIMERPROC lpTimerFunc) {
  if (hwnd != nullptr || lpTimerFunc == nullptr) return 0;  // only callback timers with no window
  return win::ArmTimer(nIDEvent, wElapse, lpTimerFunc);
}

BOOL KillTimer(HWND hwnd, WORD wIDEvent) {
  if (hwnd != nullptr) return FALSE;
  return win::DisarmTimer(wIDEvent);
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return win::Post(hwnd, message, wParam, lParam);
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return win::Send(locksHeld != 0 ? outermostLocked : 0, hwnd, message, wParam, lParam);
}

// 0xFFFF names the caller's own segment, as for UnlockSegment.
static bool OwnSegment(WORD wSegment) {
  return wSegment == win::kDataSegment || wSegment == 0xFFFF;
}

BOOL LocalInit(WORD wSegment, WORD wStart, WORD wEnd) {
  if (!OwnSegment(wSegment)) return FALSE;
  return heapLocal.Init(wStart, wEnd) ? TRUE : FALSE;
}

HLOCAL LocalAlloc(WORD wFlags, WORD wBytes) { return heapLocal.Alloc(wFlags, wBytes); }

void* LocalLock(HLOCAL hMem) {
  void* block = heapLocal.Lock(hMem);
  if (block != nullptr && locksHeld++ == 0) outermostLocked = hMem;
  return block;
}

BOOL LocalUnlock(HLOCAL hMem) {
  const BOOL unlocked = heapLocal.Unlock(hMem);
  if (unlocked && locksHeld != 0) --locksHeld;
  return unlocked;
}

void UnlockSegment(WORD wSegment) {
  if (OwnSegment(wSegment)) heapLocal.UnlockSegment();
}

}  // namespace korvan
