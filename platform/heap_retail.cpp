// heap_retail.cpp - the retail heap: a handle table of lock counts and
// offsets over one arena, blocks laid out one above the other. Lock and
// Unlock are in the header, so that a host's services inline them.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/heap.h"
#include "platform/hex.h"

namespace korvan {

RetailHeap::Slot RetailHeap::sNoBlocks[RetailHeap::kTableSlots];

void RetailHeap::FreeStore::operator()(Slot* p) const { std::free(p); }

bool RetailHeap::Init(WORD wStart, WORD wEnd) {
  if (Initialised()) return Fail("LocalInit", "the segment already has a local heap");
  if (!ArenaBounds(wStart, wEnd, size_, capacity_)) return false;
  // Every block takes at least BlockBytes(0), so this many handles are the
  // most the arena can ever hold; the highest of them is far below 0x10000.
  maxBlocks_ = capacity_ / BlockBytes(0);
  // One block of zeroed memory: the table (256 KiB for the 65,536 handle
  // values, the price of a lock with no range check; the system hands out
  // its pages untouched, so only those the handles reach take memory), then
  // the arena.
  void* store = std::calloc(1, kTableSlots * sizeof(Slot) + capacity_);
  if (store == nullptr) return Fail("LocalInit", "no memory for the heap");
  store_.reset(static_cast<Slot*>(store));
  table_ = store_.get();
  segmentLocked_ = true;
  return true;
}

HLOCAL RetailHeap::Alloc(WORD wFlags, WORD wBytes) {
  if (!Initialised()) {
    Fail("LocalAlloc", "no local heap in this segment");
    return 0;
  }
  const std::size_t need = BlockBytes(wBytes);
  if (top_ + need > size_) {
    const std::size_t grown = segmentLocked_ ? 0 : GrownSize(size_, capacity_, top_, need);
    if (grown == 0) return 0;
    size_ = grown;
  }
  if (count_ >= maxBlocks_) return 0;
  // Nothing is ever freed and nothing moves, so the blocks lie in the order
  // of their handles with no holes between them; this heap keeps the
  // checking heap's room per block (header in front, tail behind), and the
  // header holds the block's size. The offset is below the 64 KiB segment.
  const auto offset = static_cast<WORD>(top_ + kHeaderBytes);
  std::memcpy(Arena() + offset - kHeaderBytes, &wBytes, sizeof wBytes);
  const HLOCAL hMem = HandleOf(count_++);
  table_[hMem] = Slot{static_cast<WORD>(kMaxLocks + 1), offset};
  if (wFlags & LMEM_ZEROINIT) std::memset(Arena() + offset, 0, wBytes);
  top_ += need;
  return hMem;
}

WORD RetailHeap::BytesOf(const Slot& s) const {
  WORD wBytes;
  std::memcpy(&wBytes, Arena() + s.offset - kHeaderBytes, sizeof wBytes);
  return wBytes;
}

std::string RetailHeap::Unreachable(HLOCAL hMem) const {
  if (!Initialised()) return "no local heap in this segment";
  if (!Names(hMem)) return "bad handle " + Hex(hMem);
  return {};
}

void* RetailHeap::LockFailed(const Slot& s) {
  const HLOCAL hMem = HandleOfSlot(s);
  const std::string why = Unreachable(hMem);
  Fail("LocalLock", why.empty() ? "lock count of " + Hex(hMem) + " overflows" : why);
  return nullptr;
}

BOOL RetailHeap::UnlockFailed(const Slot& s) {
  const HLOCAL hMem = HandleOfSlot(s);
  const std::string why = Unreachable(hMem);
  Fail("LocalUnlock", why.empty() ? "block " + Hex(hMem) + " is not locked" : why);
  return FALSE;
}

std::size_t RetailHeap::Peek(HLOCAL hMem, void* out, std::size_t bytes) const {
  if (!Names(hMem)) return 0;
  const Slot& s = table_[hMem];
  const std::size_t n = std::min<std::size_t>(bytes, BytesOf(s));
  std::memcpy(out, Arena() + s.offset, n);
  return n;
}

HeapAudit RetailHeap::Check() const {
  HeapAudit a;
  a.size = size_;
  a.capacity = segmentLocked_ ? size_ : capacity_;
  if (!Initialised()) {
    a.ok = false;
    a.problem = "no local heap in this segment";
    return a;
  }
  std::size_t end = 0;
  std::size_t named = 0;
  for (std::size_t h = 0; h < kTableSlots; ++h) named += table_[h].left != 0;
  if (named != count_) {
    a.ok = false;
    a.problem =
        "the table names " + std::to_string(named) + " blocks, not " + std::to_string(count_);
  }
  for (std::uint32_t k = 0; k < count_; ++k) {
    const Slot& s = table_[HandleOf(k)];
    if (s.left == 0 || s.offset != end + kHeaderBytes) {
      if (a.ok) a.problem = "block " + Hex(HandleOf(k)) + " is not where the table says";
      a.ok = false;
      break;
    }
    end = s.offset - kHeaderBytes + BlockBytes(BytesOf(s));
    ++a.blocks;
    if (LocksOf(s) != 0) ++a.lockedBlocks;
    a.bytesUsed += BlockBytes(BytesOf(s));
  }
  if (end != top_ || top_ > size_) {
    if (a.ok) a.problem = "the table's blocks do not end at the top of the heap";
    a.ok = false;
  }
  a.bytesFree = size_ - std::min(size_, a.bytesUsed);
  a.largestFree = size_ - std::min(size_, top_);
  return a;
}

}  // namespace korvan
