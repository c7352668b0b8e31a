// segments.cpp - data segments and the local heap in each, with the fault
// injection of LocalAlloc.
#include "platform/emu/segments.h"

#include <cstdio>
#include <map>
#include <memory>

#include "platform/emu/host_state.h"
#include "platform/emu/thread_guard.h"
#include "platform/heap.h"

namespace korvan::host::detail {

namespace {

struct Segments {
  std::map<WORD, std::unique_ptr<LocalHeap>> heaps;  // null until HeapInit
  unsigned next = 0x20;
  std::size_t releasedErrors = 0;  // errors of heaps already released this run
  std::size_t otherErrors = 0;     // calls on segments that do not exist
  WORD lastSegment = 0;            // the heap looked up last
  LocalHeap* lastHeap = nullptr;
};

// Blocks allocated this run, for the injected failure. Beside the segments
// rather than among them: a plain global, so that an allocation reaches it
// with no guard of a function's static.
long gAllocations = 0;

// Every data segment of the run and the heap in each.
Segments& AllSegments() {
  static Segments s;
  return s;
}

void BadSegment(const char* service, WORD wSegment) {
  ++AllSegments().otherErrors;
  std::fprintf(stderr, "korvan heap 0x%04X: %s: no such data segment\n", wSegment, service);
}

// The heap of a segment, or null (reported) when there is none.
LocalHeap* HeapOf(WORD wSegment, const char* service) {
  Segments& s = AllSegments();
  // The cached pointer stays good because HeapInit never replaces a heap and ReleaseDataSegment
  // clears the cache. The null test makes an empty cache miss.
  if (wSegment == s.lastSegment && s.lastHeap != nullptr) return s.lastHeap;
  auto it = s.heaps.find(wSegment);
  if (it == AllSegments().heaps.end()) {
    BadSegment(service, wSegment);
    return nullptr;
  }
  if (!it->second) {
    // There is no heap object to hold this error, so it counts with those of missing segments.
    ++AllSegments().otherErrors;
    std::fprintf(stderr, "korvan heap 0x%04X: %s: no local heap in this segment\n", wSegment,
                 service);
    return nullptr;
  }
  s.lastSegment = wSegment;
  s.lastHeap = it->second.get();
  return s.lastHeap;
}

}  // namespace

// In the retail build this heap is never set up here, so its table names no block: locks and
// unlocks on it are refused, and the errors are counted in it. Callers must expect null in the
// checking build.
LocalHeap* NoHeap() {
  if constexpr (LocalHeap::kChecks) {
    return nullptr;
  } else {
    static LocalHeap heap(0);
    return &heap;
  }
}

void ResetHeapRun(bool moveEveryCall) {
  if (LocalHeap* none = NoHeap()) none->ResetErrors();
  Segments& s = AllSegments();
  s.releasedErrors = 0;
  s.otherErrors = 0;
  gAllocations = 0;
  for (auto& [seg, heap] : s.heaps) {
    if (!heap) continue;
    heap->ResetErrors();
    heap->SetMoveEveryCall(moveEveryCall);
  }
}

void SetHeapsMoveEveryCall(bool on) {
  for (auto& [seg, heap] : AllSegments().heaps) {
    if (heap) heap->SetMoveEveryCall(on);
  }
}

WORD NewDataSegment() {
  CheckThread("NewDataSegment");
  Segments& s = AllSegments();
  // Selectors look like the platform's (index << 3 | 7) and are not reused
  // soon after release.
  for (;;) {
    const unsigned index = s.next;
    s.next = s.next >= 0x1FFE ? 0x20 : s.next + 1;
    // Index 0x20 gives 0x107 and the last one, 0x1FFE, gives 0xFFF7, so a selector fits a WORD and
    // is never 0.
    const WORD sel = static_cast<WORD>(index << 3 | 7);
    if (s.heaps.find(sel) == s.heaps.end()) {
      s.heaps.emplace(sel, nullptr);
      return sel;
    }
  }
}

void ReleaseDataSegment(WORD wSegment) {
  CheckThread("ReleaseDataSegment");
  Segments& s = AllSegments();
  auto it = s.heaps.find(wSegment);
  if (it == s.heaps.end()) {
    BadSegment("ReleaseDataSegment", wSegment);
    return;
  }
  // Erasing the entry destroys its heap, so the count is taken first; HeapErrors then doesn't drop
  // on a release.
  if (it->second) s.releasedErrors += it->second->Errors();
  s.heaps.erase(it);
  s.lastSegment = 0;
  s.lastHeap = nullptr;
}

BOOL HeapInit(WORD wSegment, WORD wStart, WORD wEnd) {
  CheckThread("LocalInit");
  auto it = AllSegments().heaps.find(wSegment);
  if (it == AllSegments().heaps.end()) {
    BadSegment("LocalInit", wSegment);
    return FALSE;
  }
  if (it->second) {
    // Reported and counted by the heap itself.
    it->second->Init(wStart, wEnd);
    return FALSE;
  }
  auto heap = std::make_unique<LocalHeap>(wSegment);
  heap->SetMoveEveryCall(HostState().options.moveEveryCall);
  if (!heap->Init(wStart, wEnd)) {
    AllSegments().otherErrors += heap->Errors();
    return FALSE;
  }
  it->second = std::move(heap);
  return TRUE;
}

namespace {

HLOCAL AllocIn(LocalHeap& heap, WORD wFlags, WORD wBytes) {
  const long failAfter = HostState().options.failAllocAfter;
  if (failAfter >= 0 && gAllocations >= failAfter) return 0;
  const HLOCAL h = heap.Alloc(wFlags, wBytes);
  if (h != 0) ++gAllocations;
  return h;
}

// The first allocation of a thread in an epoch: its full check, then the
// allocation. Out of line, so that the others keep no argument across it.
[[gnu::noinline]] HLOCAL AllocCheckingThread(LocalHeap& heap, WORD wFlags, WORD wBytes) {
  CheckThreadFully("LocalAlloc");
  return AllocIn(heap, wFlags, wBytes);
}

}  // namespace

HLOCAL HeapAlloc(WORD wSegment, WORD wFlags, WORD wBytes) {
  CheckThread("LocalAlloc");
  LocalHeap* heap = HeapOf(wSegment, "LocalAlloc");
  if (heap == nullptr) return 0;
  return AllocIn(*heap, wFlags, wBytes);
}

HLOCAL HeapAllocIn(LocalHeap& heap, WORD wFlags, WORD wBytes) {
  if (!ThreadChecked()) [[unlikely]]
    return AllocCheckingThread(heap, wFlags, wBytes);
  return AllocIn(heap, wFlags, wBytes);
}

// Reports nothing, and null may mean no segment or no heap. The pointer dies with
// ReleaseDataSegment.
LocalHeap* SegmentHeap(WORD wSegment) {
  auto it = AllSegments().heaps.find(wSegment);
  return it == AllSegments().heaps.end() ? nullptr : it->second.get();
}

void* HeapLock(WORD wSegment, HLOCAL hMem) {
  CheckThread("LocalLock");
  LocalHeap* heap = HeapOf(wSegment, "LocalLock");
  return heap ? heap->Lock(hMem) : nullptr;
}

BOOL HeapUnlock(WORD wSegment, HLOCAL hMem) {
  CheckThread("LocalUnlock");
  LocalHeap* heap = HeapOf(wSegment, "LocalUnlock");
  return heap ? heap->Unlock(hMem) : FALSE;
}

void HeapUnlockSegment(WORD wSegment) {
  CheckThread("UnlockSegment");
  LocalHeap* heap = HeapOf(wSegment, "UnlockSegment");
  if (heap) heap->UnlockSegment();
}

}  // namespace korvan::host::detail

namespace korvan::host {

HeapAudit AuditHeap(WORD wDataSeg) {
  CheckThread("AuditHeap");
  auto it = detail::AllSegments().heaps.find(wDataSeg);
  if (it == detail::AllSegments().heaps.end() || !it->second) {
    HeapAudit out;
    out.ok = false;
    out.problem = it == detail::AllSegments().heaps.end() ? "no such data segment"
                                                          : "no local heap in this segment";
    return out;
  }
  return it->second->Check();
}

std::size_t PeekBlock(WORD wDataSeg, HLOCAL hMem, void* out, std::size_t bytes) {
  CheckThread("PeekBlock");
  auto it = detail::AllSegments().heaps.find(wDataSeg);
  if (it == detail::AllSegments().heaps.end() || !it->second) return 0;
  return it->second->Peek(hMem, out, bytes);
}

std::size_t HeapErrors() {
  CheckThread("HeapErrors");
  const detail::Segments& s = detail::AllSegments();
  std::size_t n = s.releasedErrors + s.otherErrors;
  if (const LocalHeap* none = detail::NoHeap()) n += none->Errors();
  for (const auto& [seg, heap] : s.heaps) {
    if (heap) n += heap->Errors();
  }
  return n;
}

}  // namespace korvan::host
