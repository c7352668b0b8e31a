// main.cpp - the README's "Using it" as a whole program, built against the
// installed package: a window on the emulated host gets WM_USER posted every
// 250 ms for one second of virtual time, and the schedule is deleted. The
// client functions are called by name; the import library (korvan::korvan)
// loads KORVAN at the first call and binds them by ordinal.
#include <cstdio>

#include "korvan/host.h"    // the emulated host: windows and the message loop
#include "korvan/korvan.h"  // ScheduleMessage, DeleteScheduledMessage, InScheduledMessage

int main() {
  namespace host = korvan::host;
  constexpr KORVAN_UINT WM_USER = 0x0400;
  host::Reset();  // virtual time from 0

  int nDelivered = 0;
  KORVAN_HWND hwnd = host::CreateWindow(
      [&](KORVAN_HWND, KORVAN_UINT message, KORVAN_WPARAM, KORVAN_LPARAM) -> korvan::LRESULT {
        if (message == WM_USER) ++nDelivered;
        return 0;
      });

  HSCHEDULE h = ScheduleMessage(hwnd, WM_USER, 0, 0, 250, SCHEDULE_POST); /* every 250 ms */
  if (h == 0) return 1;  // the module is missing (said on stderr) or its heap is full
  host::RunFor(1000);    // the message loop: deliveries at 250, 500, 750 and 1000 ms
  KORVAN_BOOL bStopped = DeleteScheduledMessage(h); /* TRUE: stopped; FALSE: not scheduled */
  KORVAN_BOOL bInside = InScheduledMessage();       /* TRUE inside a scheduled SendMessage */
  host::RunFor(1000);                               // nothing more comes

  std::printf("%d deliveries; deleted: %s; in a scheduled message: %s\n", nDelivered,
              bStopped ? "TRUE" : "FALSE", bInside ? "TRUE" : "FALSE");
  return nDelivered == 4 && bStopped && !bInside ? 0 : 1;
}
