// heap_audit.h - what an audit of a local heap reports; shared by the heaps
// and the emulated host's driver API (installed beside platform.h).
#pragma once

#include <cstddef>
#include <string>

namespace korvan {

// What an audit of a heap found. Never changes the heap.
struct HeapAudit {
  bool ok = true;
  std::string problem;  // first fault found, in words
  std::size_t blocks = 0;
  std::size_t lockedBlocks = 0;  // blocks with a nonzero lock count
  std::size_t bytesUsed = 0;     // including per-block overhead
  std::size_t bytesFree = 0;     // within the present size
  std::size_t largestFree = 0;   // the biggest single piece of it
  std::size_t size = 0;          // present size of the arena
  std::size_t capacity = 0;      // size it may grow to now: the present size
                                 // while the segment is locked
};

}  // namespace korvan
