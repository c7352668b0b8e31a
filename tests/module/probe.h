// probe.h - the test module PROBE and what it calls in the program that
// loads it.
#pragma once

#include "platform/platform.h"

extern "C" {

// In the test program: one event the module went through.
void ProbeNote(const char* lpszEvent, long lValue);
// In the test program: what the module's LibEntry is to return, and
// whether it arms a timer first.
korvan::INT16 ProbeLibEntryResult();
korvan::BOOL ProbeArmsTimerAtEntry();

// The module's own.
korvan::INT16 LibEntry(korvan::HINSTANCE hInstance, korvan::WORD wDataSeg, korvan::WORD wHeapSize,
                       korvan::LPSTR lpCmdLine);
korvan::INT16 WEP(korvan::INT16 nParameter);
korvan::WORD ProbeTimer(korvan::HWND hwnd, korvan::UINT wMsg, korvan::INT16 nID,
                        korvan::DWORD dwTime);
// Counts its calls in the module's static data.
long ProbeCount();
}
