// segments.h - the emulated host's data segments, one per loaded module and
// each holding at most one local heap, and the heap services on them: what
// the loader, the per-module instance stub and the run control call.
#pragma once

#include "platform/emu/host.h"
#include "platform/heap.h"

namespace korvan::host::detail {

WORD NewDataSegment();                   // a fresh nonzero selector, no heap yet
void ReleaseDataSegment(WORD wSegment);  // drops the segment and its heap

// The heap services, on an explicit data segment (the instance stub linked
// into each module supplies the module's own segment).
BOOL HeapInit(WORD wSegment, WORD wStart, WORD wEnd);
HLOCAL HeapAlloc(WORD wSegment, WORD wFlags, WORD wBytes);
// The same on a heap the caller has looked up (SegmentHeap).
HLOCAL HeapAllocIn(LocalHeap& heap, WORD wFlags, WORD wBytes);
void* HeapLock(WORD wSegment, HLOCAL hMem);
BOOL HeapUnlock(WORD wSegment, HLOCAL hMem);
void HeapUnlockSegment(WORD wSegment);  // the segment may move and grow
// With the retail heap, a heap set up nowhere that refuses every handle,
// counting each refusal among the run's heap errors: a module's instance stub
// points at it until its own heap is set up, so that a lock needs no test
// for null. Null with the checking heap, whose stub makes that test.
LocalHeap* NoHeap();

// The heap of a segment, or null when it has none; not reported. It stays
// where it is until the segment is released.
LocalHeap* SegmentHeap(WORD wSegment);

// Starts the heaps' part of a new run: error count and allocation count to 0,
// and every heap in move-every-call mode or not, as the run's options say.
void ResetHeapRun(bool moveEveryCall);

// Puts every heap that is set up into move-every-call mode, or takes it out.
// A heap set up later takes the mode from the options (Options::moveEveryCall),
// which is where the setting lives; each heap keeps its own copy so that a
// lock costs no lookup.
void SetHeapsMoveEveryCall(bool on);

}  // namespace korvan::host::detail
