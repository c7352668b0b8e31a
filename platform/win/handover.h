// handover.h - a sent delivery to a window of this process, handed to the
// window's own thread: the table of window threads (one HandOverRecord
// each, handover_record.h), the carriers, and the library's hook, then its
// window, that takes the work on that thread and calls each procedure there. Neither the
// library's thread nor a client calling TIMERFUNC ever waits for a window
// procedure.
//
// Declared without windows.h, as every header of the host (win_host.h).
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/win/handover_record.h"

namespace korvan::win {

// Inside the library lock. Hands a sent delivery to window thread
// `threadId` of this process; false when it was not taken (the schedule's
// last delivery still waits there, no hook could be installed: it fails
// quietly). Hooks are installed only while the library's thread runs
// (`libraryThreadRuns`), which takes them off before it ends.
bool HandOverWork(std::uint32_t threadId, const Work& work, bool libraryThreadRuns,
                  bool onLibraryThread);

// Inside the lock: the schedule was deleted; its work that no delivery has
// taken goes.
void ForgetWork(HLOCAL hSchedule);

// TRUE while the calling thread is inside a scheduled sent delivery, nested
// calls from the procedure included. Needs no lock.
bool InDelivery();

// For the library's thread, once on every turn, inside the lock, due timers
// or not: sends the carriers owed. `timersArmed` says whether its end waits
// for this hand-over's work (then a window thread wakes it when its work is
// done). Returns the clock's millisecond by which it wants the next turn (a
// carrier gap's end), 0 when none.
std::uint64_t ServeHandOver(bool timersArmed);

// For the unhook (unhook.h), inside the lock. Drops the records of threads
// that have ended (with all they held), and says whether any work is
// pending or running.
bool HandOverHoldsWork();
// Takes every hook off and gives every window of the library's its
// procedure back. Each such thread that still has the window its last
// carrier went to gets a proof: `prove(window, message, wParam, lParam)`
// sends it and gives its token (0 when it could not be sent). To a window
// of the library's it is a WM_CLOSE, which destroys it.
using ProofSender = std::uintptr_t (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void UnhookAll(ProofSender prove);
// The proof with this token came back: its thread can no longer enter the
// library's code (it has handled a message sent after the unhook).
void ProofCameBack(std::uintptr_t token);
// Whether a proof is awaited; and whether one is, or a thread is inside the
// library's code, or a window whose procedure could not be given back is
// still there (then the module must stay).
bool ProofsAwaited();
bool HookCodeHeld();

bool SetUpHandOver();
// At the module's detach: every hook off, and, for at most 1 s, a wait for
// the threads on their way out of the hook's code.
void TearDownHandOver();

}  // namespace korvan::win
