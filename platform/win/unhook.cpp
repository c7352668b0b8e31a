// unhook.cpp - the hooks off and their proofs awaited before the library's
// thread ends (unhook.h).
#include "platform/win/unhook.h"

#include <windows.h>

#include "platform/win/clock.h"
#include "platform/win/handover.h"
#include "platform/win/library_lock.h"

namespace korvan::win {
namespace {

std::uintptr_t lastProof = 0;  // inside the lock

void CALLBACK ProofArrived(::HWND, ::UINT, ULONG_PTR token, ::LRESULT) {
  // On the library's thread, which awaits it outside the lock.
  EnterLibraryWaiting();
  ProofCameBack(token);
  LeaveLibrary();
}

std::uintptr_t SendProof(korvan::HWND window, korvan::UINT message, korvan::WPARAM wParam,
                         korvan::LPARAM lParam) {
  const std::uintptr_t token = ++lastProof;
  return SendMessageCallbackW(window, message, wParam, lParam, &ProofArrived, token) ? token : 0;
}

}  // namespace

bool LibraryThreadMustStay(std::uint64_t& lookAgainMs) {
  CheckHoldsLibrary("LibraryThreadMustStay");
  lookAgainMs = 0;
  if (HandOverHoldsWork()) return true;  // the window thread wakes it when done
  UnhookAll(&SendProof);
  if (!HookCodeHeld()) return false;
  lookAgainMs = ClockMs() + kProofPollMs;
  return true;
}

bool AwaitingProofs() { return ProofsAwaited(); }

}  // namespace korvan::win
