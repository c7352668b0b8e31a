// deliveries.h - the host's PostMessage and SendMessage.
//
// A sent delivery to a window of this process is made on the window's own
// thread by the library's code, which looks the schedule up in its table
// when the thread receives the library's carrier, a sent message: the
// library's thread and a client calling TIMERFUNC only hand the work over
// and never wait for a window procedure. A window of another process gets the message through
// SendMessageCallbackW, with at most one answer awaited per thread of it.
//
// Declared without windows.h, as every header of the host (win_host.h).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace korvan::win {

// The longest the library waits for a window of another process to take a
// message that only goes synchronously (one whose parameters point at data,
// WM_SETTEXT and the like). A thread that does not take it within the bound
// gets no further sent deliveries until it has answered a probe.
inline constexpr std::uint32_t kSendWaitMs = 1000;

// Inside the library lock. hSchedule names the schedule being delivered (0
// when not known): a delete takes back its work that no thread has taken.
BOOL Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT Send(HLOCAL hSchedule, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// The schedule was deleted: work handed over for it that its window's
// thread has not yet taken is dropped. Inside the lock.
void ForgetSchedule(HLOCAL hSchedule);

// TRUE while the calling thread is inside a scheduled sent delivery, nested
// calls from the procedure included.
bool InScheduledDelivery();

// For the library's thread, inside the lock: sends the carriers owed to
// window threads (work handed over on the window's own thread, leftovers).
void SendOwedCarriers();
// For the library's thread, inside the lock, once no timer is left: it
// stays while work it handed over is pending or running, and then until
// every hook is off and no thread can enter the hook's code any more, so
// that the module stays loaded under them.
bool DeliveriesKeepThreadAlive();
// Whether an answer from another process is awaited, inside the lock; and,
// outside it, on the thread that sent, takes the answers that came.
bool AwaitingAnswers();
void TakeAnswers();
// The thread that awaited these answers has ended or is ending: nobody can
// take them now. Inside the lock.
void DropAnswersOf(std::uint32_t senderThread);

bool SetUpDeliveries();
void TearDownDeliveries();

}  // namespace korvan::win
