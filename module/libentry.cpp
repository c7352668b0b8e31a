// libentry.cpp - what the module does when it is loaded and unloaded.
#include "module/libentry.h"

using namespace korvan;

extern "C" INT16 LibEntry(HINSTANCE hInstance, WORD wDataSeg, WORD wHeapSize, LPSTR lpCmdLine) {
  if (wHeapSize != 0) {
    if (!LocalInit(wDataSeg, 0, wHeapSize)) return 0;
  }
  return LibMain(hInstance, wDataSeg, wHeapSize, lpCmdLine);
}

extern "C" INT16 LibMain(HINSTANCE hInstance, WORD wDataSeg, WORD wHeapSize, LPSTR lpCmdLine) {
  (void)hInstance;
  (void)wDataSeg;
  (void)lpCmdLine;
  // 0xFFFF names our own data segment: from here on the platform may move it.
  if (wHeapSize != 0) UnlockSegment(0xFFFF);
  return 1;
}

extern "C" INT16 WEP(INT16 nParameter) {
  (void)nParameter;
  return 1;
}
