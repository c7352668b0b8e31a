// answers.cpp - sent deliveries to windows of other processes (answers.h).
#include "platform/win/answers.h"

#include <windows.h>

#include <algorithm>

#include "platform/win/heap_list.h"
#include "platform/win/library_lock.h"

namespace korvan::win {
namespace {

// An answer awaited from a thread of another process.
struct AwaitedAnswer {
  ::DWORD target;
  ::DWORD sender;
  ULONG_PTR token;
};

// All inside the library lock.
HeapList<AwaitedAnswer> awaited;
ULONG_PTR lastToken = 0;

bool ThreadIdEnded(::DWORD id) {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
  if (thread == nullptr) return true;
  const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return ended;
}

void CALLBACK AnswerArrived(::HWND, ::UINT, ULONG_PTR token, ::LRESULT) {
  // On the thread that sent, outside the lock; a late answer clears its mark
  // all the same, and only its own.
  EnterLibraryWaiting();
  awaited.erase_if([&](const AwaitedAnswer& answer) { return answer.token == token; });
  LeaveLibrary();
}

bool AnswerAwaitedFrom(::DWORD target) {
  awaited.erase_if([](const AwaitedAnswer& answer) {
    return answer.sender != GetCurrentThreadId() && ThreadIdEnded(answer.sender);
  });
  return std::any_of(awaited.begin(), awaited.end(),
                     [&](const AwaitedAnswer& answer) { return answer.target == target; });
}

// False when it could not be sent. `awaits` says whether its answer is
// now awaited (without room for the mark it is not, and then clears
// nothing when it comes).
bool SendWithAnswer(::HWND hwnd, ::DWORD target, ::UINT message, ::WPARAM wParam, ::LPARAM lParam,
                    bool& awaits) {
  const ULONG_PTR token = ++lastToken;
  if (!SendMessageCallbackW(hwnd, message, wParam, lParam, &AnswerArrived, token)) return false;
  awaits = awaited.push_back({target, GetCurrentThreadId(), token});
  return true;
}

}  // namespace

bool SendAcross(korvan::HWND hwnd, std::uint32_t target, korvan::UINT message,
                korvan::WPARAM wParam, korvan::LPARAM lParam) {
  CheckHoldsLibrary("SendAcross");
  if (AnswerAwaitedFrom(target)) return false;  // fails quietly until it answers
  bool awaits = false;
  if (SendWithAnswer(hwnd, target, message, wParam, lParam, awaits)) return awaits;
  if (GetLastError() != ERROR_MESSAGE_SYNC_ONLY) return false;
  DWORD_PTR result = 0;
  ::LRESULT sent = 0;
  {
    LibraryUnlocked unlocked;
    sent =
        SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_ABORTIFHUNG, kSendWaitMs, &result);
  }
  if (sent == 0 && !AnswerAwaitedFrom(target)) SendWithAnswer(hwnd, target, WM_NULL, 0, 0, awaits);
  return awaits;
}

bool AwaitingAnswers() {
  CheckHoldsLibrary("AwaitingAnswers");
  const ::DWORD self = GetCurrentThreadId();
  return std::any_of(awaited.begin(), awaited.end(),
                     [&](const AwaitedAnswer& answer) { return answer.sender == self; });
}

void TakeAnswers() {
  // Runs the answers' callbacks; posted messages stay where they are.
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

void DropAnswersOf(std::uint32_t senderThread) {
  CheckHoldsLibrary("DropAnswersOf");
  awaited.erase_if([&](const AwaitedAnswer& answer) { return answer.sender == senderThread; });
}

void TearDownAnswers() { awaited.release(); }

}  // namespace korvan::win
