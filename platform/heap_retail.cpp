// heap_retail.cpp - the retail heap: a handle table of lock counts and
// offsets over one arena, blocks laid out one above the other. Lock and
// Unlock are in the header, so that a host's services inline them; the
// inspection (Peek, Check) is in heap_retail_audit.cpp. Nothing here needs
// the C++ run-time's strings or containers, so a host may link it without.
#include <cstdio>
#include <cstring>

#include "platform/heap.h"
#include "platform/heap_store.h"

namespace korvan {

RetailHeap::Slot RetailHeap::sNoBlocks[RetailHeap::kTableSlots];

void RetailHeap::FreeStore::operator()(Slot* p) const { ReleaseHeapStore(p); }

bool RetailHeap::Init(WORD wStart, WORD wEnd) {
  if (Initialised()) return Fail("LocalInit", "the segment already has a local heap");
  if (!ArenaBounds(wStart, wEnd, size_, capacity_)) return false;
  // Every block takes at least BlockBytes(0), so this many handles are the
  // most the arena can ever hold; the highest of them is far below 0x10000.
  maxBlocks_ = capacity_ / BlockBytes(0);
  // One store of zeroed memory: the table (256 KiB for the 65,536 handle
  // values, the price of a lock with no range check; the system hands out
  // its pages untouched, so only those the handles reach take memory), then
  // the arena, set aside for its largest size and committed as it grows.
  void* store = ReserveHeapStore(kTableBytes + capacity_);
  if (store == nullptr) return Fail("LocalInit", "no memory for the heap");
  store_.reset(static_cast<Slot*>(store));
  if (!CommitHeapStore(store, kTableBytes + size_)) {
    store_.reset();
    return Fail("LocalInit", "no memory for the heap");
  }
  table_ = store_.get();
  segmentLocked_ = true;
  return true;
}

inline HLOCAL RetailHeap::Place(WORD wFlags, WORD wBytes) {
  const std::size_t need = BlockBytes(wBytes);
  // Nothing is ever freed and nothing moves, so the blocks lie in the order
  // of their handles with no holes between them; this heap keeps the
  // checking heap's room per block (header in front, tail behind), and the
  // header holds the block's size. The offset is below the 64 KiB segment.
  const auto offset = static_cast<WORD>(top_ + kHeaderBytes);
  std::memcpy(Arena() + offset - kHeaderBytes, &wBytes, sizeof wBytes);
  const HLOCAL hMem = HandleOf(count_++);
  table_[hMem] = Slot{static_cast<WORD>(kMaxLocks + 1), offset};
  top_ += need;
  if (wFlags & LMEM_ZEROINIT) return Zeroed(hMem, offset, wBytes);
  return hMem;
}

HLOCAL RetailHeap::Alloc(WORD wFlags, WORD wBytes) {
  // One test for the usual case, a block that fits and a handle to spare
  // (a heap that was never set up has no room and no handles); the rest is
  // out of line, so that this path saves no registers.
  const std::size_t need = BlockBytes(wBytes);
  if (top_ + need > size_ || count_ >= maxBlocks_) [[unlikely]]
    return AllocSlow(wFlags, wBytes);
  return Place(wFlags, wBytes);
}

HLOCAL RetailHeap::AllocSlow(WORD wFlags, WORD wBytes) {
  if (!Initialised()) {
    Fail("LocalAlloc", "no local heap in this segment");
    return 0;
  }
  const std::size_t need = BlockBytes(wBytes);
  if (top_ + need > size_ && !Grow(need)) return 0;
  if (count_ >= maxBlocks_) return 0;
  return Place(wFlags, wBytes);
}

bool RetailHeap::Grow(std::size_t need) {
  const std::size_t grown = segmentLocked_ ? 0 : GrownSize(size_, capacity_, top_, need);
  if (grown == 0 || !CommitHeapStore(store_.get(), kTableBytes + grown)) return false;
  size_ = grown;
  return true;
}

HLOCAL RetailHeap::Zeroed(HLOCAL hMem, WORD wOffset, WORD wBytes) {
  std::memset(Arena() + wOffset, 0, wBytes);
  return hMem;
}

WORD RetailHeap::BytesOf(const Slot& s) const {
  WORD wBytes;
  std::memcpy(&wBytes, Arena() + s.offset - kHeaderBytes, sizeof wBytes);
  return wBytes;
}

void RetailHeap::Refused(const char* service, HLOCAL hMem, const char* before, const char* after) {
  if (!Initialised()) {
    Fail(service, "no local heap in this segment");
    return;
  }
  char what[64];
  if (!Names(hMem))
    std::snprintf(what, sizeof what, "bad handle 0x%04X", unsigned{hMem});
  else
    std::snprintf(what, sizeof what, "%s0x%04X%s", before, unsigned{hMem}, after);
  Fail(service, what);
}

void* RetailHeap::LockFailed(const Slot& s) {
  Refused("LocalLock", HandleOfSlot(s), "lock count of ", " overflows");
  return nullptr;
}

BOOL RetailHeap::UnlockFailed(const Slot& s) {
  Refused("LocalUnlock", HandleOfSlot(s), "block ", " is not locked");
  return FALSE;
}

}  // namespace korvan
