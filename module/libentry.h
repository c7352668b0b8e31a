// libentry.h - the module's load and unload routines.
#pragma once

#include "platform/platform.h"

extern "C" {

// Entered by the platform at the first load: sets up the local heap of
// wHeapSize bytes over wDataSeg (none when 0), then runs LibMain. 0 fails the
// load.
korvan::INT16 LibEntry(korvan::HINSTANCE hInstance, korvan::WORD wDataSeg, korvan::WORD wHeapSize,
                       korvan::LPSTR lpCmdLine);

// Lets the platform move the data segment once the heap is in place.
korvan::INT16 LibMain(korvan::HINSTANCE hInstance, korvan::WORD wDataSeg, korvan::WORD wHeapSize,
                      korvan::LPSTR lpCmdLine);

// The exit procedure, run at the last unload. Releases nothing.
korvan::INT16 WEP(korvan::INT16 nParameter);
}
