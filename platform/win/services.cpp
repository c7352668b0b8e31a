// services.cpp - the platform services of platform.h on Windows: clock, timers
// and messages are the system's own (win_host.cpp); the local heap is this
// project's, one per module, in the module's single data instance.
#include "platform/heap.h"
#include "platform/platform.h"
#include "platform/win/win_host.h"

namespace korvan {

static LocalHeap heapLocal(win::kDataSegment);

DWORD GetCurrentTime() { return win::Tick(); }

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
  return win::Send(hwnd, message, wParam, lParam);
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

void* LocalLock(HLOCAL hMem) { return heapLocal.Lock(hMem); }

BOOL LocalUnlock(HLOCAL hMem) { return heapLocal.Unlock(hMem); }

void UnlockSegment(WORD wSegment) {
  if (OwnSegment(wSegment)) heapLocal.UnlockSegment();
}

}  // namespace korvan
