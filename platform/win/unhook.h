// unhook.h - the library's thread's end: it may end, and so let the module
// go, only once no code of the module can be called any more. Its hooks come
// off (UnhookWindowsHookEx) and its windows get their STATIC procedure back,
// and each such thread is sent a proof by SendMessageCallbackW, the answer
// coming back to the library's thread: WM_NULL to the last window a carrier
// went to, or WM_CLOSE to the library's window, which destroys it. A thread
// that took the hook's or the procedure's address from the system just
// before calls it before it handles any later message, so once its proof is
// back it can no longer enter the library's code. The end waits for every
// proof (or the thread's end) and for no thread to be inside the library's
// code.
//
// Declared without windows.h, as every header of the host (win_host.h).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace korvan::win {

// While the library's thread waits for proofs, it looks again this often.
inline constexpr std::uint64_t kProofPollMs = 10;

// For the library's thread, inside the lock, once no timer is left: true
// while it has to stay (work it handed over is pending or running; then,
// after the unhook, a proof or a thread in the hook's code). `lookAgainMs`
// is then the clock's millisecond by which it looks again, 0 when a wake
// will tell it (a window thread's work done).
bool LibraryThreadMustStay(std::uint64_t& lookAgainMs);

// Whether a proof's answer is awaited, so that the library's thread waits
// for sent messages too; inside the lock.
bool AwaitingProofs();

}  // namespace korvan::win
