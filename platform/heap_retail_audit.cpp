// heap_retail_audit.cpp - the retail heap's inspection, for tests and the
// emulated host's driver: apart from the heap itself, since its reports are
// built with the C++ run-time's strings, which the shipped module does not
// link.
#include <algorithm>
#include <cstring>

#include "platform/heap.h"
#include "platform/hex.h"

namespace korvan {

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
