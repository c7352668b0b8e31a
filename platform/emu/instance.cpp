// instance.cpp - the KERNEL heap services as a module sees them: linked into
// each module, so every module has its own data instance, fresh at each load.
#include "platform/emu/host_internal.h"

namespace korvan {

namespace {

// The module's own data segment, recorded when its load routine sets up the
// local heap; 0 until then.
WORD sDataSeg = 0;

}  // namespace

BOOL LocalInit(WORD wSegment, WORD wStart, WORD wEnd) {
  if (!host::detail::HeapInit(wSegment, wStart, wEnd)) return FALSE;
  sDataSeg = wSegment;
  return TRUE;
}

HLOCAL LocalAlloc(WORD wFlags, WORD wBytes) {
  // A module without a local heap gets nothing.
  if (sDataSeg == 0) return 0;
  return host::detail::HeapAlloc(sDataSeg, wFlags, wBytes);
}

void* LocalLock(HLOCAL hMem) { return host::detail::HeapLock(sDataSeg, hMem); }

BOOL LocalUnlock(HLOCAL hMem) { return host::detail::HeapUnlock(sDataSeg, hMem); }

void UnlockSegment(WORD wSegment) {
  host::detail::HeapUnlockSegment(wSegment == 0xFFFF ? sDataSeg : wSegment);
}

}  // namespace korvan
