// deliveries.cpp - posted and sent deliveries (deliveries.h): what a timer
// callback hands over, for the burst rule, and where a sent one goes.
#include "platform/win/deliveries.h"

#include <windows.h>

#include "platform/win/answers.h"
#include "platform/win/handover.h"
#include "platform/win/heap_list.h"
#include "platform/win/timer_thread.h"

namespace korvan::win {

BOOL Post(korvan::HWND hwnd, korvan::UINT message, korvan::WPARAM wParam, korvan::LPARAM lParam) {
  timerBurst.Note({hwnd, message, wParam, lParam, false}, GetCurrentThreadId());
  return PostMessageW(hwnd, message, wParam, lParam);
}

LRESULT Send(korvan::HLOCAL hSchedule, korvan::HWND hwnd, korvan::UINT message,
             korvan::WPARAM wParam, korvan::LPARAM lParam) {
  timerBurst.Note({hwnd, message, wParam, lParam, true}, GetCurrentThreadId());
  ::DWORD process = 0;
  const ::DWORD target = GetWindowThreadProcessId(hwnd, &process);
  if (target == 0) return 0;  // no such window
  if (process == GetCurrentProcessId()) {
    // Without a hook for that thread, or with the schedule's last delivery
    // still waiting there, the delivery fails quietly.
    HandOverWork(target, {hSchedule, hwnd, message, wParam, lParam}, TimerThreadRunning(),
                 OnTimerThread());
    return 0;
  }
  // The library's thread now waits for the answer as well.
  if (SendAcross(hwnd, target, message, wParam, lParam)) WakeTimerThread();
  return 0;
}

}  // namespace korvan::win
