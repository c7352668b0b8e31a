// gate.cpp - the client functions as the module exports them on Windows.
//
// The library keeps its state without locks and its one timer belongs to the
// thread that armed it, so every call runs on the owner thread: there it
// goes straight in; from any other thread it is carried over to the owner
// and the caller waits for the result.
#include "korvan/korvan.h"
#include "platform/win/win_host.h"
#include "scheduler/korvan_timer.h"

namespace {

struct ScheduleArgs {
  KORVAN_HWND hwnd;
  KORVAN_UINT message;
  KORVAN_WPARAM wParam;
  KORVAN_LPARAM lParam;
  uint16_t wDelay;
  uint16_t wFlags;
  HSCHEDULE hResult;
};

struct DeleteArgs {
  HSCHEDULE hEntry;
  KORVAN_BOOL bResult;
};

void ScheduleOnOwner(void* pArgs) {
  auto* p = static_cast<ScheduleArgs*>(pArgs);
  p->hResult = ScheduleMessage(p->hwnd, p->message, p->wParam, p->lParam, p->wDelay, p->wFlags);
}

void DeleteOnOwner(void* pArgs) {
  auto* p = static_cast<DeleteArgs*>(pArgs);
  p->bResult = DeleteScheduledMessage(p->hEntry);
}

void InScheduledOnOwner(void* pArgs) { *static_cast<KORVAN_BOOL*>(pArgs) = InScheduledMessage(); }

struct TimerArgs {
  korvan::HWND hwnd;
  korvan::UINT wMsg;
  korvan::INT16 nID;
  korvan::DWORD dwTime;
  korvan::WORD wResult;
};

void TimerOnOwner(void* pArgs) {
  auto* p = static_cast<TimerArgs*>(pArgs);
  p->wResult = TimerFunc(p->hwnd, p->wMsg, p->nID, p->dwTime);
}

}  // namespace

extern "C" HSCHEDULE KORVAN_API GatedScheduleMessage(KORVAN_HWND hwnd, KORVAN_UINT message,
                                                     KORVAN_WPARAM wParam, KORVAN_LPARAM lParam,
                                                     uint16_t wDelay, uint16_t wFlags) {
  if (korvan::win::ClaimOwner())
    return ScheduleMessage(hwnd, message, wParam, lParam, wDelay, wFlags);
  ScheduleArgs args{hwnd, message, wParam, lParam, wDelay, wFlags, 0};
  if (!korvan::win::RunOnOwner(&ScheduleOnOwner, &args)) return 0;
  return args.hResult;
}

extern "C" KORVAN_BOOL KORVAN_API GatedDeleteScheduledMessage(HSCHEDULE hEntry) {
  if (korvan::win::ClaimOwner()) return DeleteScheduledMessage(hEntry);
  DeleteArgs args{hEntry, 0};
  if (!korvan::win::RunOnOwner(&DeleteOnOwner, &args)) return 0;
  return args.bResult;
}

extern "C" KORVAN_BOOL KORVAN_API GatedInScheduledMessage(void) {
  if (korvan::win::ClaimOwner()) return InScheduledMessage();
  KORVAN_BOOL bResult = 0;
  if (!korvan::win::RunOnOwner(&InScheduledOnOwner, &bResult)) return 0;
  return bResult;
}

// The platform's timer calls TimerFunc itself, on the owner thread; this is
// only the export, for a client that calls it by name or ordinal.
extern "C" korvan::WORD GatedTimerFunc(korvan::HWND hwnd, korvan::UINT wMsg, korvan::INT16 nID,
                                       korvan::DWORD dwTime) {
  if (korvan::win::ClaimOwner()) return TimerFunc(hwnd, wMsg, nID, dwTime);
  TimerArgs args{hwnd, wMsg, nID, dwTime, 0};
  if (!korvan::win::RunOnOwner(&TimerOnOwner, &args)) return 0;
  return args.wResult;
}
