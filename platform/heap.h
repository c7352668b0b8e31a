// heap.h - a local heap of moveable blocks in one data segment, shared by
// every host.
//
// The arena is real memory of the size given to Init(). Blocks are reached
// through nonzero 16-bit handles; a block that is not locked may move at any
// heap call (compaction when an allocation would otherwise fail, and on every
// call in the move-every-call test mode). Each block carries guard marks, so a
// bad handle, an unlock of an unlocked block and a trampled arena are caught:
// the call reports on stderr, counts the error and returns 0/FALSE/nullptr
// without touching anything else.
//
// Growth follows the data segment: while the segment is locked (as Init()
// leaves it) the heap keeps its initial size; once UnlockSegment() has been
// called it grows on demand up to 64 KiB minus its start offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace korvan {

inline constexpr WORD LMEM_FIXED = 0x0000;
inline constexpr WORD LMEM_ZEROINIT = 0x0040;

class LocalHeap {
 public:
  // Per-block overhead: an 8-byte header in front of the data, then at least
  // 4 guard bytes behind it, the whole rounded up to 8 bytes.
  static constexpr std::size_t kHeaderBytes = 8;
  static constexpr std::size_t kMinTrailerBytes = 4;
  static constexpr std::size_t kAlign = 8;
  static constexpr std::size_t kSegmentBytes = 65536;

  // Space one block of `bytes` takes in the arena, overhead included.
  static constexpr std::size_t BlockBytes(std::size_t bytes) {
    return (kHeaderBytes + bytes + kMinTrailerBytes + kAlign - 1) / kAlign * kAlign;
  }

  struct Audit {
    bool ok = true;
    std::string problem;  // first fault found
    std::size_t blocks = 0;
    std::size_t lockedBlocks = 0;
    std::size_t bytesUsed = 0;    // including per-block overhead
    std::size_t bytesFree = 0;    // within the present size
    std::size_t largestFree = 0;  // the biggest single piece of it
    std::size_t size = 0;         // present size of the arena
    std::size_t capacity = 0;     // size it may grow to
  };

  // `label` names the heap in error reports (the data segment selector).
  explicit LocalHeap(WORD label);

  // Sets up the heap over [wStart, wEnd) of the segment. False (reported)
  // when the range is too small or the heap is already set up.
  bool Init(WORD wStart, WORD wEnd);
  bool Initialised() const { return initialised_; }

  HLOCAL Alloc(WORD wFlags, WORD wBytes);
  void* Lock(HLOCAL hMem);
  BOOL Unlock(HLOCAL hMem);  // TRUE when a lock was dropped
  // The segment may now move and grow.
  void UnlockSegment();
  bool SegmentLocked() const { return segmentLocked_; }

  // Checks every handle, header, guard mark and the free space. Never changes
  // the heap.
  Audit Check() const;
  // Copies up to `bytes` of an allocated block's contents to `out`, for
  // inspection: no lock is taken, nothing moves, nothing is reported. The
  // number of bytes copied; 0 when hMem is no allocated block.
  std::size_t Peek(HLOCAL hMem, void* out, std::size_t bytes) const;

  std::size_t Errors() const { return errors_; }
  void ResetErrors() { errors_ = 0; }
  void SetMoveEveryCall(bool on) { moveEveryCall_ = on; }

 private:
  struct Entry {
    std::uint32_t offset = 0;  // of the header, in the arena
    WORD bytes = 0;            // as asked for
    WORD locks = 0;
    bool used = false;
    bool fixed = false;
  };

  bool Fail(const char* service, const std::string& what);
  Entry* Find(HLOCAL hMem, const char* service, bool checkGuard);
  [[gnu::noinline, gnu::cold]] void NotFound(HLOCAL hMem, const char* service);
  bool BlockIntact(const Entry& e, HLOCAL hMem, bool checkGuard = true) const;
  std::string BlockFault(const Entry& e, HLOCAL hMem) const;
  std::string ArenaFault() const;
  bool Pinned(const Entry& e) const { return e.fixed || e.locks != 0; }
  bool FindRoom(std::size_t need, std::uint32_t& offset) const;
  void PlaceBlock(std::size_t index, std::uint32_t to);
  void Compact();  // slides unlocked blocks down
  void MoveAll();  // move-every-call mode: every unlocked block moves
  void FillFree();
  bool Grow(std::size_t need);
  static HLOCAL HandleOf(std::size_t index) { return static_cast<HLOCAL>((index + 1) * 4); }

  WORD label_;
  bool initialised_ = false;
  bool segmentLocked_ = true;
  bool moveEveryCall_ = false;
  std::uint64_t moves_ = 0;   // MoveAll calls so far
  bool corrupted_ = false;    // once found, nothing moves and nothing is allocated
  std::size_t size_ = 0;      // usable bytes now
  std::size_t capacity_ = 0;  // bytes it may grow to
  std::size_t errors_ = 0;
  std::vector<std::uint8_t> arena_;  // capacity_ bytes, so locked blocks never move
  std::vector<Entry> entries_;
  std::vector<std::size_t> order_;  // used entries by address; moves keep the order
  std::size_t firstUnused_ = 0;     // every entry below it is in use
};

}  // namespace korvan
