// records.h - the host's local heap: the records of one load, each reached
// only through its 16-bit handle.
//
// Each nonzero 16-bit value is given once in a load: nothing is freed while
// the module is loaded (the library keeps a deleted schedule's record), so a
// handle names the record it was given for until the module is unloaded.
// The multiples of 4 come first, 4, 8, ... 0xFFFC, as the emulated host's
// heaps give them, so that a load's first 16,383 handles are the same on
// both hosts; then 1, 2, 3, 5, 6, 7, 9, ... 0xFFFF. The 65,536th LocalAlloc
// of a load returns 0. Records never move, moveable or not.
//
// The table (a slot for each record, in the order made) and the records
// behind it are reserved address space (heap_store.h), committed a step at
// a time as records are made: the memory a load takes grows with the
// records it has made, and an allocation costs the same from the first
// handle to the last. Until UnlockSegment the records stay within the size
// LocalInit gave, as the data segment would.
//
// Misuse (a handle never given, an unlock of a record not locked, a lock
// count that would overflow) is counted and reported as the local heaps
// report theirs (heap.h), and refused without touching anything else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/heap.h"
#include "platform/platform.h"

namespace korvan::win {

class RecordStore : public HeapBase {
 public:
  // Every nonzero 16-bit value; the multiples of 4 among them.
  static constexpr std::size_t kHandles = 0xFFFF;
  static constexpr std::uint32_t kQuadHandles = 0x3FFF;
  // Records start at multiples of this.
  static constexpr std::size_t kRecordAlign = 8;
  // Address space set aside for the records, which they may fill once the
  // segment is unlocked: 16 MiB, 256 bytes for each handle value (a
  // schedule's record is 38 bytes on x64, 26 on x86).
  static constexpr std::size_t kRecordSpaceBytes = (kHandles + 1) * 256;
  // Memory is committed in steps of this (or less, up to the locked size).
  static constexpr std::size_t kCommitStepBytes = 64 * 1024;
  static constexpr WORD kMaxLocks = 0xFFFF;

  explicit RecordStore(WORD label) : HeapBase(label) {}
  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Room a record of `bytes` takes (0 bytes take one alignment unit, so
  // that every record has an address of its own).
  static constexpr std::size_t RecordBytes(std::size_t bytes) {
    return bytes == 0 ? kRecordAlign : (bytes + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
  }

  // The handle of the record made index-th in a load (from 0), and the
  // index of a handle's record (beyond the last index for 0).
  static constexpr HLOCAL HandleAt(std::uint32_t index) {
    if (index < kQuadHandles) return static_cast<HLOCAL>((index + 1) * 4);
    const std::uint32_t j = index - kQuadHandles;
    return static_cast<HLOCAL>(j / 3 * 4 + j % 3 + 1);
  }
  static constexpr std::uint32_t IndexOf(HLOCAL hMem) {
    const std::uint32_t q = hMem >> 2, r = hMem & 3u;
    return r == 0 ? q - 1 : kQuadHandles + q * 3 + r - 1;
  }

  // Sets the store up with room for wEnd - wStart bytes of records until
  // UnlockSegment. False (reported) when that is less than one alignment
  // unit, the store is already set up or the system has no memory.
  bool Init(WORD wStart, WORD wEnd);
  bool Initialised() const { return records_ != nullptr; }

  // The next handle, or 0 when every handle of the load has been given or
  // there is no room; a 0 sets ERROR_NOT_ENOUGH_MEMORY as the last error,
  // as the system's LocalAlloc does. LMEM_ZEROINIT costs nothing: nothing
  // is reused, and the system's fresh pages read as zero.
  HLOCAL Alloc(WORD wFlags, WORD wBytes);

  void* Lock(HLOCAL hMem) {
    const std::uint32_t index = IndexOf(hMem);
    if (index >= count_) [[unlikely]]
      return Refused("LocalLock", hMem, "", "");
    Slot& s = table_[index];
    if (s.locks == kMaxLocks) [[unlikely]]
      return Refused("LocalLock", hMem, "lock count of ", " overflows");
    ++s.locks;
    return records_ + s.offset;
  }

  BOOL Unlock(HLOCAL hMem) {
    const std::uint32_t index = IndexOf(hMem);
    if (index >= count_) [[unlikely]]
      return RefusedUnlock(hMem, "", "");
    Slot& s = table_[index];
    if (s.locks == 0) [[unlikely]]
      return RefusedUnlock(hMem, "record ", " is not locked");
    --s.locks;
    return TRUE;
  }

  // From now on the records may take the whole of kRecordSpaceBytes.
  void UnlockSegment() { segmentLocked_ = false; }
  bool SegmentLocked() const { return segmentLocked_; }

  // For tests: handles given, a record's lock count (0 for a handle never
  // given) and the memory committed for the table and the records.
  std::size_t Handles() const { return count_; }
  WORD LocksOf(HLOCAL hMem) const {
    return IndexOf(hMem) < count_ ? table_[IndexOf(hMem)].locks : 0;
  }
  std::size_t CommittedBytes() const { return tableCommitted_ + recordsCommitted_; }

 private:
  struct Slot {
    std::uint32_t offset;  // of the record, from records_
    WORD bytes;            // as asked for
    WORD locks;
  };
  static constexpr std::size_t kTableBytes = kHandles * sizeof(Slot);

  // Reports why `service` refused hMem: no heap, a handle never given, or
  // else `before` hMem `after`; nullptr and FALSE.
  [[gnu::noinline, gnu::cold]] void* Refused(const char* service, HLOCAL hMem, const char* before,
                                             const char* after);
  [[gnu::noinline, gnu::cold]] BOOL RefusedUnlock(HLOCAL hMem, const char* before,
                                                  const char* after);
  // 0, with ERROR_NOT_ENOUGH_MEMORY as the last error.
  [[gnu::cold]] static HLOCAL NoRoom();
  // Commits the table's slot for the next handle and `recordBytes` more of
  // the records, within the present limit; false when they do not fit.
  [[gnu::noinline]] bool Commit(std::size_t recordBytes);
  std::size_t Limit() const { return segmentLocked_ ? lockedBytes_ : kRecordSpaceBytes; }

  Slot* table_ = nullptr;
  std::uint8_t* records_ = nullptr;
  std::uint32_t count_ = 0;  // records made, the next one's index
  std::size_t top_ = 0;      // end of the last record
  std::size_t lockedBytes_ = 0;
  std::size_t tableCommitted_ = 0;
  std::size_t recordsCommitted_ = 0;
  bool segmentLocked_ = true;
};

}  // namespace korvan::win
