// probe.cpp - the test module PROBE: every load and unload step it goes
// through is reported to the test program through ProbeNote.
#include "tests/module/probe.h"

#include <cstring>

using namespace korvan;

namespace {

long lCalls = 0;  // fresh at every load

}  // namespace

extern "C" INT16 LibEntry(HINSTANCE hInstance, WORD wDataSeg, WORD wHeapSize, LPSTR lpCmdLine) {
  ProbeNote("LibEntry", 1);
  ProbeNote("hInstance", hInstance);
  ProbeNote("wDataSeg", wDataSeg);
  ProbeNote("wHeapSize", wHeapSize);
  ProbeNote("lpCmdLine", lpCmdLine ? static_cast<long>(std::strlen(lpCmdLine)) : -1);
  if (ProbeArmsTimerAtEntry()) ProbeNote("SetTimer", SetTimer(0, 0, 10, ProbeTimer));
  return ProbeLibEntryResult();
}

extern "C" INT16 WEP(INT16 nParameter) {
  ProbeNote("WEP", nParameter);
  return 1;
}

extern "C" WORD ProbeTimer(HWND, UINT, INT16, DWORD) {
  ProbeNote("ProbeTimer", 0);
  return 0;
}

extern "C" long ProbeCount() { return ++lCalls; }
