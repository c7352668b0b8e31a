// host_internal.h - what the pieces of the emulated host share among
// themselves (the loader, the heap registry, the per-module instance stub).
// Not for drivers: they use host.h.
#pragma once

#include <string>

#include "platform/emu/host.h"
#include "platform/heap.h"

namespace korvan::host::detail {

// Aborts, naming the service, when called on a thread that is not the
// host's (the one that last called Reset()).
void CheckThread(const char* service);

// Moves the epoch on (host.h, Epoch()): a module's last reference is gone.
void NewEpoch();

// For tests of the thread guard: called inside a thread's full check, once
// it has found itself the host's thread and before it records the epoch it
// checked, so that a Reset() on another thread can be put in between.
void SetThreadCheckHook(void (*hook)());

// Sets the text that LastError() returns.
void SetLastError(std::string text);

// Data segments: one per loaded module, each holding at most one local heap.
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

// Kills every live timer whose callback address lies in [lo, hi).
void KillTimersIn(const void* lo, const void* hi);

}  // namespace korvan::host::detail
