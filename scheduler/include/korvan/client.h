/* client.h - binding KORVAN's client functions by ordinal.
 *
 * A client either links the import library (korvan::korvan, -lkorvan) and
 * calls ScheduleMessage() and the others by name, or loads the module itself
 * and binds the three functions by ordinal with BindKorvanClient():
 *
 *   KORVANCLIENT client;
 *   if (BindKorvanClient(hKorvan, &client, 0))
 *     client.lpfnScheduleMessage(hwnd, WM_USER, 0, 0, 250, SCHEDULE_POST);
 *
 * On Windows the module handle is the HMODULE of KORVAN.DLL (LoadLibrary)
 * and this header is usable from C and C++. On the emulated host it is the
 * handle of korvan::host::LoadModule("KORVAN"), and the helper is C++ only,
 * since the host's loader is.
 */
#ifndef KORVAN_CLIENT_H
#define KORVAN_CLIENT_H

#include "korvan.h"

/* The module's name, and the ordinals of its exports. Clients depend on 10,
 * 11 and 12; TIMERFUNC and WEP are for the platform only. */
#define KORVAN_MODULE_NAME "KORVAN"
#define KORVAN_ORD_WEP 1
#define KORVAN_ORD_TIMERFUNC 2
#define KORVAN_ORD_SCHEDULEMESSAGE 10
#define KORVAN_ORD_DELETESCHEDULEDMESSAGE 11
#define KORVAN_ORD_INSCHEDULEDMESSAGE 12

typedef HSCHEDULE(KORVAN_API* PFNSCHEDULEMESSAGE)(KORVAN_HWND hwnd, KORVAN_UINT message,
                                                  KORVAN_WPARAM wParam, KORVAN_LPARAM lParam,
                                                  uint16_t wDelay, uint16_t wFlags);
typedef KORVAN_BOOL(KORVAN_API* PFNDELETESCHEDULEDMESSAGE)(HSCHEDULE hEntry);
typedef KORVAN_BOOL(KORVAN_API* PFNINSCHEDULEDMESSAGE)(void);

/* The three client functions of one loaded module. */
typedef struct tagKORVANCLIENT {
  PFNSCHEDULEMESSAGE lpfnScheduleMessage;
  PFNDELETESCHEDULEDMESSAGE lpfnDeleteScheduledMessage;
  PFNINSCHEDULEDMESSAGE lpfnInScheduledMessage;
} KORVANCLIENT;

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE KORVAN_HMODULE;
#define KORVAN_GETPROC_(hModule, wOrdinal) \
  ((void (*)(void))GetProcAddress((hModule), MAKEINTRESOURCEA(wOrdinal)))
#elif defined(__cplusplus)
#include "korvan/host.h"
typedef korvan::host::HMODULE KORVAN_HMODULE;
#define KORVAN_GETPROC_(hModule, wOrdinal) \
  (korvan::host::GetProcAddress((hModule), static_cast<korvan::WORD>(wOrdinal)))
#endif

#if defined(KORVAN_GETPROC_)
/* Binds the three client functions of hModule by ordinal. TRUE when all
 * three are there; otherwise FALSE, every pointer of *pClient null and, when
 * pwMissing is not null, the first ordinal that is missing in *pwMissing. */
static inline KORVAN_BOOL BindKorvanClient(KORVAN_HMODULE hModule, KORVANCLIENT* pClient,
                                           uint16_t* pwMissing) {
  void (*lpfnSchedule)(void) = KORVAN_GETPROC_(hModule, KORVAN_ORD_SCHEDULEMESSAGE);
  void (*lpfnDelete)(void) = KORVAN_GETPROC_(hModule, KORVAN_ORD_DELETESCHEDULEDMESSAGE);
  void (*lpfnInScheduled)(void) = KORVAN_GETPROC_(hModule, KORVAN_ORD_INSCHEDULEDMESSAGE);
  uint16_t wMissing = 0;
  if (!lpfnSchedule) {
    wMissing = KORVAN_ORD_SCHEDULEMESSAGE;
  } else if (!lpfnDelete) {
    wMissing = KORVAN_ORD_DELETESCHEDULEDMESSAGE;
  } else if (!lpfnInScheduled) {
    wMissing = KORVAN_ORD_INSCHEDULEDMESSAGE;
  }
  if (pwMissing) *pwMissing = wMissing;
  if (wMissing != 0) {
    pClient->lpfnScheduleMessage = 0;
    pClient->lpfnDeleteScheduledMessage = 0;
    pClient->lpfnInScheduledMessage = 0;
    return 0;
  }
  pClient->lpfnScheduleMessage = (PFNSCHEDULEMESSAGE)lpfnSchedule;
  pClient->lpfnDeleteScheduledMessage = (PFNDELETESCHEDULEDMESSAGE)lpfnDelete;
  pClient->lpfnInScheduledMessage = (PFNINSCHEDULEDMESSAGE)lpfnInScheduled;
  return 1;
}
#endif

#endif /* KORVAN_CLIENT_H */
