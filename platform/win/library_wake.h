// library_wake.h - the library's thread's wake-up: an event it waits on
// besides its due time, set by whoever gives it work to look at (an earlier
// due time, a carrier owed, a window thread's work done while its end waits
// for it). The units below the library's thread set it without knowing it.
//
// Declared without windows.h, as every header of the host (win_host.h).
#pragma once

namespace korvan::win {

// Made at load, closed at unload (DllMain).
bool SetUpLibraryWake();
void TearDownLibraryWake();

// Sets the event. A wake while the thread does not wait is seen by its next
// wait; one while it does not run, by the next thread's first wait.
void WakeLibraryThread();
// The event's handle, for the library's thread's wait.
void* LibraryWakeEvent();

}  // namespace korvan::win
