// answers.h - a sent delivery to a window of another process: sent with
// SendMessageCallbackW, with at most one answer awaited per thread of that
// process, matched by a token; a delivery to a thread whose answer is
// awaited fails quietly. A message that only goes synchronously (its
// parameters point at data) is sent with SendMessageTimeoutW outside the
// lock, bounded by kSendWaitMs; a thread that lets it time out is sent
// WM_NULL with a callback and treated as awaited until it answers that.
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

// Inside the lock: sends to `hwnd`, a window of thread `target` of another
// process. True when an answer is now awaited by the calling thread, which
// must then take sent messages (TakeAnswers) to get it.
bool SendAcross(HWND hwnd, std::uint32_t target, UINT message, WPARAM wParam, LPARAM lParam);

// Whether the calling thread awaits an answer, inside the lock; and,
// outside it, on that thread, takes the answers that came.
bool AwaitingAnswers();
void TakeAnswers();
// The thread that awaited these answers has ended or is ending: nobody can
// take them now. Inside the lock.
void DropAnswersOf(std::uint32_t senderThread);

// At the module's detach.
void TearDownAnswers();

}  // namespace korvan::win
