// deliveries.h - the host's PostMessage and SendMessage: a posted delivery
// is PostMessageW; a sent one goes to the window's own thread when the
// window is of this process (handover.h), and across with an answer
// awaited when it is of another (answers.h).
//
// Declared without windows.h, as every header of the host (win_host.h).
#pragma once

#include "platform/platform.h"

namespace korvan::win {

// Inside the library lock. hSchedule names the schedule being delivered (0
// when not known): a delete takes back its work that no thread has taken.
BOOL Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT Send(HLOCAL hSchedule, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace korvan::win
