// library_wake.cpp - the library's thread's wake-up event (auto-reset).
#include "platform/win/library_wake.h"

#include <windows.h>

namespace korvan::win {
namespace {

// Null outside the span from SetUpLibraryWake to TearDownLibraryWake, which makes
// WakeLibraryThread do nothing then.
HANDLE wakeEvent = nullptr;

}  // namespace

bool SetUpLibraryWake() {
  // Sets made before a wait merge into one, so one wake may stand for several pieces of work.
  wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return wakeEvent != nullptr;
}

void TearDownLibraryWake() {
  if (wakeEvent != nullptr) CloseHandle(wakeEvent);
  wakeEvent = nullptr;
}

void WakeLibraryThread() {
  if (wakeEvent != nullptr) SetEvent(wakeEvent);
}

void* LibraryWakeEvent() { return wakeEvent; }

}  // namespace korvan::win
