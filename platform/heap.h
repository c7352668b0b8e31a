// heap.h - the local heap of moveable blocks in one data segment, shared by
// every host, in two builds behind one interface:
//
// - CheckingHeap, for tests, the sanitizers, the fuzzer and the debug
//   builds: each block carries a header and guard marks, new blocks and free
//   space are filled with marks, a block that is not locked may move at any
//   heap call (compaction when there are holes to close, and on every call in
//   the move-every-call test mode), and the whole arena is checked by the
//   audit. A bad handle, an unlock of an unlocked block and a trampled arena
//   are caught.
// - RetailHeap, for release builds and the shipped module: a handle table of
//   lock counts and offsets over the same arena, indexed by the handle
//   itself. A handle that was never handed out is refused just the same,
//   never followed; nothing is filled, nothing moves, and there are no guard
//   marks to check.
//
// The build's heap is LocalHeap (the CMake option KORVAN_HEAP). Both take the
// same room per block, so a heap holds the same number of blocks in either
// build. On misuse both count the error, report it (on stderr; on Windows to
// the debugger, and on stderr only when the process has a console) and return
// 0/FALSE/nullptr without touching anything else.
//
// Growth follows the data segment: while the segment is locked (as Init()
// leaves it) the heap keeps its initial size; once UnlockSegment() has been
// called it grows on demand, in steps of a quarter of its present size, up to
// 64 KiB minus its start offset. The memory for the whole range is set aside
// at Init(), so growing moves nothing. Blocks are never freed, so while
// nothing has moved there are no holes, and an allocation costs the same
// however many blocks came before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/heap_audit.h"
#include "platform/platform.h"

namespace korvan {

inline constexpr WORD LMEM_FIXED = 0x0000;
inline constexpr WORD LMEM_ZEROINIT = 0x0040;

// What both heaps share: the room a block takes, the label in reports and
// the error count.
class HeapBase {
 public:
  // Per-block room: an 8-byte header in front of the data, then at least 4
  // bytes behind it (the checking heap's guard marks), the whole rounded up
  // to 8 bytes.
  static constexpr std::size_t kHeaderBytes = 8;
  static constexpr std::size_t kMinTrailerBytes = 4;
  static constexpr std::size_t kAlign = 8;
  static constexpr std::size_t kSegmentBytes = 65536;
  // Growth never adds less than this.
  static constexpr std::size_t kMinGrowStep = 256;

  // Space one block of `bytes` takes in the arena, overhead included.
  static constexpr std::size_t BlockBytes(std::size_t bytes) {
    return (kHeaderBytes + bytes + kMinTrailerBytes + kAlign - 1) / kAlign * kAlign;
  }

  std::size_t Errors() const { return errors_; }
  void ResetErrors() { errors_ = 0; }

 protected:
  // `label` names the heap in error reports (the data segment selector).
  explicit HeapBase(WORD label) : label_(label) {}
  // Counts and reports one error; always false. The report is built without
  // the C++ run-time, so that a host may link the retail heap without it.
  [[gnu::cold]] bool Fail(const char* service, const char* what);
  bool Fail(const char* service, const std::string& what) { return Fail(service, what.c_str()); }
  // The size to grow to so that `need` more bytes fit above `top`: at least a
  // quarter more than `size`, at most `capacity`; 0 when they cannot fit.
  static std::size_t GrownSize(std::size_t size, std::size_t capacity, std::size_t top,
                               std::size_t need);
  // The arena of a heap set up over [wStart, wEnd) of the segment: its first
  // usable size and the size it may grow to, both whole alignment units.
  // False (reported as LocalInit's) when not even an empty block fits.
  bool ArenaBounds(WORD wStart, WORD wEnd, std::size_t& size, std::size_t& capacity);
  static HLOCAL HandleOf(std::size_t index) { return static_cast<HLOCAL>((index + 1) * 4); }

 private:
  WORD label_;
  std::size_t errors_ = 0;
};

class CheckingHeap : public HeapBase {
 public:
  static constexpr bool kChecks = true;
  // The deepest a block's locks nest.
  static constexpr WORD kMaxLocks = 0xFFFF;

  explicit CheckingHeap(WORD label) : HeapBase(label) {}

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

  // Checks every handle, header, guard mark and the free space.
  HeapAudit Check() const;
  // Copies up to `bytes` of an allocated block's contents to `out`, for
  // inspection: no lock is taken, nothing moves, nothing is reported. The
  // number of bytes copied; 0 when hMem is no allocated block.
  std::size_t Peek(HLOCAL hMem, void* out, std::size_t bytes) const;

  void SetMoveEveryCall(bool on) { moveEveryCall_ = on; }

 private:
  struct Entry {
    std::uint32_t offset = 0;  // of the header, in the arena
    WORD bytes = 0;            // as asked for
    WORD locks = 0;
    bool used = false;
    bool fixed = false;
  };

  Entry* Find(HLOCAL hMem, const char* service, bool checkGuard);
  [[gnu::noinline, gnu::cold]] void NotFound(HLOCAL hMem, const char* service);
  bool BlockIntact(const Entry& e, HLOCAL hMem, bool checkGuard = true) const;
  std::string BlockFault(const Entry& e, HLOCAL hMem) const;
  std::string ArenaFault() const;
  bool Pinned(const Entry& e) const { return e.fixed || e.locks != 0; }
  std::size_t Top() const;  // end of the highest block
  bool FindRoom(std::size_t need, std::uint32_t& offset) const;
  void PlaceBlock(std::size_t index, std::uint32_t to);
  void Compact();  // slides unlocked blocks down
  void MoveAll();  // move-every-call mode: every unlocked block moves
  void FillFree();
  bool Grow(std::size_t need);

  bool initialised_ = false;
  bool segmentLocked_ = true;
  bool moveEveryCall_ = false;
  std::uint64_t moves_ = 0;          // MoveAll calls so far
  bool corrupted_ = false;           // once found, nothing moves and nothing is allocated
  std::size_t size_ = 0;             // usable bytes now
  std::size_t capacity_ = 0;         // bytes it may grow to
  std::size_t bytesUsed_ = 0;        // by all blocks, overhead included
  std::vector<std::uint8_t> arena_;  // capacity_ bytes, so locked blocks never move
  std::vector<Entry> entries_;
  std::vector<std::size_t> order_;  // used entries by address; moves keep the order
  std::size_t firstUnused_ = 0;     // every entry below it is in use
};

class RetailHeap : public HeapBase {
 public:
  static constexpr bool kChecks = false;
  // The deepest a block's locks nest: one less than the checking heap's,
  // since the count's top value marks a handle that names no block.
  static constexpr WORD kMaxLocks = 0xFFFE;

  explicit RetailHeap(WORD label) : HeapBase(label), table_(sNoBlocks) {}

  bool Init(WORD wStart, WORD wEnd);
  bool Initialised() const { return store_ != nullptr; }

  HLOCAL Alloc(WORD wFlags, WORD wBytes);

  // The table has a slot for every 16-bit value, so any handle, 0 and odd
  // ones included, is an index into it, and the arena lies right behind it.
  // A slot keeps the locks a block can still take, plus one: 0 for a value
  // that names no block, so one comparison refuses a handle that was never
  // handed out and a lock count that would overflow, and one refuses it and
  // a block that is not locked.
  void* Lock(HLOCAL hMem) {
    Slot& s = table_[hMem];
    const WORD wLeft = s.left;
    // The refusal's nullptr is a constant here, not the cold call's result:
    // a caller that goes on to use the address is then known to take the
    // fast path only, so a walk's lock and unlock of one record fold
    // together (the unlock's test, and the count's round trip, vanish).
    if (wLeft < 2) [[unlikely]] {
      LockFailed(s);
      return nullptr;
    }
    s.left = static_cast<WORD>(wLeft - 1);
    return reinterpret_cast<std::uint8_t*>(table_ + kTableSlots) + s.offset;
  }

  BOOL Unlock(HLOCAL hMem) {
    Slot& s = table_[hMem];
    const WORD wLeft = s.left;
    if (static_cast<WORD>(wLeft - 1) >= kMaxLocks) [[unlikely]]
      return UnlockFailed(s);
    s.left = static_cast<WORD>(wLeft + 1);
    return TRUE;
  }

  void UnlockSegment() { segmentLocked_ = false; }
  bool SegmentLocked() const { return segmentLocked_; }

  // Counts, sizes and the order of the table; there are no marks to check.
  HeapAudit Check() const;
  // As CheckingHeap::Peek.
  std::size_t Peek(HLOCAL hMem, void* out, std::size_t bytes) const;

  // This heap never moves a block on its own; the test mode has no effect.
  void SetMoveEveryCall(bool) {}

 private:
  static constexpr std::size_t kTableSlots = 0x10000;

  struct Slot {
    WORD left;    // kMaxLocks + 1 less the block's locks; 0: no block
    WORD offset;  // of the block's data, in the arena
  };
  static constexpr std::size_t kTableBytes = kTableSlots * sizeof(Slot);
  static WORD LocksOf(const Slot& s) { return static_cast<WORD>(kMaxLocks + 1 - s.left); }
  // The table of every heap that has none: all zero, so no slot names a
  // block. Never written: Lock and Unlock refuse every handle in it.
  static Slot sNoBlocks[kTableSlots];

  // Report and count why a lock or unlock of the handle of slot s was
  // refused; nullptr and FALSE. (The slot, not the handle: the fast path
  // then keeps no copy of the handle for them.)
  [[gnu::noinline, gnu::cold]] void* LockFailed(const Slot& s);
  [[gnu::noinline, gnu::cold]] BOOL UnlockFailed(const Slot& s);
  HLOCAL HandleOfSlot(const Slot& s) const { return static_cast<HLOCAL>(&s - table_); }
  // Reports why `service` refused hMem: no heap, a handle that names no
  // block, or else `before` hMem `after`.
  void Refused(const char* service, HLOCAL hMem, const char* before, const char* after);
  bool Names(HLOCAL hMem) const { return table_[hMem].left != 0; }
  std::uint8_t* Arena() const { return reinterpret_cast<std::uint8_t*>(table_ + kTableSlots); }
  // The size asked for, kept in the block's header.
  WORD BytesOf(const Slot& s) const;
  // An allocation that does not fit as the heap stands: no heap, growth, or
  // no handle left.
  [[gnu::noinline, gnu::cold]] HLOCAL AllocSlow(WORD wFlags, WORD wBytes);
  // Lays out a block that fits and gives its handle.
  HLOCAL Place(WORD wFlags, WORD wBytes);
  // Grows the arena to take `need` more bytes, if the segment may move;
  // out of line, so that an allocation that fits saves no registers for it.
  [[gnu::noinline, gnu::cold]] bool Grow(std::size_t need);
  // Fills a new block with zeros and gives its handle: a tail call, for the
  // same reason.
  [[gnu::noinline]] HLOCAL Zeroed(HLOCAL hMem, WORD wOffset, WORD wBytes);

  // Read by every lock and unlock. Before Init() it is a table shared by
  // every heap that has none, in which no slot names a block.
  Slot* table_;

  std::uint32_t count_ = 0;  // handles handed out
  bool segmentLocked_ = true;
  std::size_t top_ = 0;        // end of the highest block
  std::size_t size_ = 0;       // usable bytes now
  std::size_t capacity_ = 0;   // bytes it may grow to
  std::size_t maxBlocks_ = 0;  // as many as the smallest blocks that fit
  // The table and the arena's present size are committed (heap_store.h).
  struct FreeStore {
    void operator()(Slot* p) const;
  };
  std::unique_ptr<Slot[], FreeStore> store_;  // the table, then the arena
};

#if defined(KORVAN_HEAP_RETAIL)
using LocalHeap = RetailHeap;
#else
using LocalHeap = CheckingHeap;
#endif

}  // namespace korvan
