// dllmain.cpp - KORVAN.DLL's module entry: the system's process and thread
// notifications become the module's load routine (LibEntry) and exit
// procedure (WEP), with the host's own set-up and clean-up around them.
//
// platform.h (through libentry.h) comes before windows.h, whose macros would
// otherwise rename the korvan:: services.
// clang-format off
#include "module/libentry.h"
#include "platform/win/win_host.h"

#include <windows.h>
// clang-format on

#ifndef KORVAN_HEAPSIZE
#error "KORVAN_HEAPSIZE must come from the module definition"
#endif

namespace {

// WEP's argument: the last client let the module go, or the process ends.
constexpr korvan::INT16 WEP_FREE_DLL = 0;
constexpr korvan::INT16 WEP_SYSTEM_EXIT = 1;

bool bLoaded = false;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved) {
  switch (fdwReason) {
    case DLL_PROCESS_ATTACH: {
      if (!korvan::win::AttachProcess(hinstDLL)) return FALSE;
      static char szCmdLine[] = "";
      bLoaded = LibEntry(korvan::win::kInstance, korvan::win::kDataSegment, KORVAN_HEAPSIZE,
                         szCmdLine) != 0;
      if (!bLoaded) korvan::win::AbandonAttach();
      return bLoaded ? TRUE : FALSE;
    }
    case DLL_PROCESS_DETACH:
      if (!bLoaded) break;
      WEP(lpvReserved != nullptr ? WEP_SYSTEM_EXIT : WEP_FREE_DLL);
      if (lpvReserved != nullptr) break;  // the process ends: nothing will fire
      korvan::win::DetachProcess();
      break;
    default:
      break;
  }
  return TRUE;
}
