// gate.cpp - the client functions as the module exports them on Windows.
//
// The library keeps its state without locks of its own, so every export runs
// it inside the host's library lock, on the calling thread. A call that
// cannot get in within the host's bound returns its failure result. Nothing
// is carried between threads: no message names code or data to run.
#include "korvan/korvan.h"
#include "platform/win/win_host.h"
#include "scheduler/korvan_timer.h"

namespace {

// Runs fnCall inside the library lock; resultFailed when it cannot get in.
template <class RESULT, class CALL>
RESULT InLibrary(RESULT resultFailed, CALL fnCall) {
  if (!korvan::win::EnterLibrary()) return resultFailed;
  RESULT result = fnCall();
  korvan::win::LeaveLibrary();
  return result;
}

}  // namespace

extern "C" HSCHEDULE KORVAN_API GatedScheduleMessage(KORVAN_HWND hwnd, KORVAN_UINT message,
                                                     KORVAN_WPARAM wParam, KORVAN_LPARAM lParam,
                                                     uint16_t wDelay, uint16_t wFlags) {
  return InLibrary<HSCHEDULE>(
      0, [&] { return ScheduleMessage(hwnd, message, wParam, lParam, wDelay, wFlags); });
}

extern "C" KORVAN_BOOL KORVAN_API GatedDeleteScheduledMessage(HSCHEDULE hEntry) {
  return InLibrary<KORVAN_BOOL>(0, [&] { return DeleteScheduledMessage(hEntry); });
}

extern "C" KORVAN_BOOL KORVAN_API GatedInScheduledMessage(void) {
  return InLibrary<KORVAN_BOOL>(0, [] { return InScheduledMessage(); });
}

// The host's timer calls TimerFunc itself, inside the lock; this is only the
// export, for a client that calls it by name or ordinal.
extern "C" korvan::WORD GatedTimerFunc(korvan::HWND hwnd, korvan::UINT wMsg, korvan::INT16 nID,
                                       korvan::DWORD dwTime) {
  return InLibrary<korvan::WORD>(0, [&] { return TimerFunc(hwnd, wMsg, nID, dwTime); });
}
