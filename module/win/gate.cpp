// gate.cpp - the client functions as the module exports them on Windows.
//
// The library keeps its state without locks of its own, so every export runs
// it inside the host's library lock, on the calling thread. A call that
// cannot get in within the host's bound returns its failure result with
// ERROR_TIMEOUT. A call that may arm the first timer (ScheduleMessage, and
// TIMERFUNC, which re-arms) may start the library's thread, so the host takes
// the loader lock for it first. Nothing is carried between threads as a
// message that names code or data to run.
#include "korvan/korvan.h"
#include "platform/win/win_host.h"
#include "scheduler/korvan_timer.h"

namespace {

// Runs fnCall inside the library lock; resultFailed when it cannot get in.
template <class RESULT, class CALL>
RESULT InLibrary(bool bMayStartThread, RESULT resultFailed, CALL fnCall) {
  korvan::win::CallEntry entry;
  if (!korvan::win::EnterCall(bMayStartThread, entry)) return resultFailed;
  RESULT result = fnCall();
  korvan::win::LeaveCall(entry);
  return result;
}

}  // namespace

extern "C" HSCHEDULE KORVAN_API GatedScheduleMessage(KORVAN_HWND hwnd, KORVAN_UINT message,
                                                     KORVAN_WPARAM wParam, KORVAN_LPARAM lParam,
                                                     uint16_t wDelay, uint16_t wFlags) {
  return InLibrary<HSCHEDULE>(
      true, 0, [&] { return ScheduleMessage(hwnd, message, wParam, lParam, wDelay, wFlags); });
}

// A delete that returns TRUE also takes back the delivery handed to a
// window's thread and not yet begun: deleted means stopped.
extern "C" KORVAN_BOOL KORVAN_API GatedDeleteScheduledMessage(HSCHEDULE hEntry) {
  return InLibrary<KORVAN_BOOL>(false, 0, [&] {
    KORVAN_BOOL bDeleted = DeleteScheduledMessage(hEntry);
    if (bDeleted) korvan::win::ForgetSchedule(hEntry);
    return bDeleted;
  });
}

// Answered for the calling thread, from its own record: TRUE while it is
// inside a scheduled sent delivery. It needs no lock and cannot fail.
extern "C" KORVAN_BOOL KORVAN_API GatedInScheduledMessage(void) {
  return korvan::win::InScheduledDelivery() ? 1 : 0;
}

// The host's timer calls TimerFunc itself, inside the lock; this is only the
// export, for a client that calls it by name or ordinal. A sent delivery it
// makes is handed to the window's thread, as the library's thread hands it.
extern "C" korvan::WORD GatedTimerFunc(korvan::HWND hwnd, korvan::UINT wMsg, korvan::INT16 nID,
                                       korvan::DWORD dwTime) {
  return InLibrary<korvan::WORD>(true, 0, [&] { return TimerFunc(hwnd, wMsg, nID, dwTime); });
}
