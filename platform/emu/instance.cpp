// instance.cpp - the KERNEL heap services as a module sees them: linked into
// each module, so every module has its own data instance, fresh at each load.
#include "platform/emu/segments.h"

namespace korvan {

namespace {

// The module's own data segment, recorded when its load routine sets up the
// local heap; 0 until then.
WORD sDataSeg = 0;
// Its heap, looked up once: the library locks and unlocks on every step of
// every queue walk. Until it is set up, with the retail heap, the host's heap
// that refuses every handle (and counts it), so that a lock needs no test.
LocalHeap* sHeap = host::detail::NoHeap();

}  // namespace

BOOL LocalInit(WORD wSegment, WORD wStart, WORD wEnd) {
  if (!host::detail::HeapInit(wSegment, wStart, wEnd)) return FALSE;
  sDataSeg = wSegment;
  sHeap = host::detail::SegmentHeap(wSegment);
  return TRUE;
}

HLOCAL LocalAlloc(WORD wFlags, WORD wBytes) {
  // A module without a local heap gets nothing.
  if (sDataSeg == 0) return 0;
  return host::detail::HeapAllocIn(*sHeap, wFlags, wBytes);
}

// The retail heap's lock and unlock are the table lookup alone: no thread
// check, no test mode and no test for a missing heap in the path.
void* LocalLock(HLOCAL hMem) {
  if constexpr (!LocalHeap::kChecks) return sHeap->Lock(hMem);
  if (sHeap == nullptr) return host::detail::HeapLock(sDataSeg, hMem);  // reports it
  host::CheckedEpoch("LocalLock");
  return sHeap->Lock(hMem);
}

BOOL LocalUnlock(HLOCAL hMem) {
  if constexpr (!LocalHeap::kChecks) return sHeap->Unlock(hMem);
  if (sHeap == nullptr) return host::detail::HeapUnlock(sDataSeg, hMem);
  host::CheckedEpoch("LocalUnlock");
  return sHeap->Unlock(hMem);
}

void UnlockSegment(WORD wSegment) {
  host::detail::HeapUnlockSegment(wSegment == 0xFFFF ? sDataSeg : wSegment);
}

}  // namespace korvan
