// records.cpp - the host's local heap on Windows: a handle table and the
// records behind it, in address space reserved at LocalInit and committed
// as records are made (records.h).
#include "platform/win/records.h"

#include <algorithm>
#include <cstdio>

#include "platform/heap_store.h"

// After the project's headers: its macros rename some of the platform's names.
#include <windows.h>

namespace korvan::win {
namespace {

// Index 0x3FFE gives (0x3FFE + 1) * 4 = 0xFFFC, the last multiple of 4; for 0xFFFE, j is 0xBFFF,
// so 16383 * 4 + 2 + 1 = 0xFFFF.
static_assert(RecordStore::HandleAt(0) == 4 && RecordStore::HandleAt(0x3FFE) == 0xFFFC &&
                  RecordStore::HandleAt(0x3FFF) == 1 && RecordStore::HandleAt(0xFFFE) == 0xFFFF,
              "the multiples of 4 first, then the rest, every nonzero value");
// For 0, q - 1 wraps to 0xFFFFFFFF, so the one test against count_ refuses it along with handles
// not yet given.
static_assert(RecordStore::IndexOf(0) >= RecordStore::kHandles, "0 names no record");

std::size_t RoundUp(std::size_t bytes, std::size_t step) {
  return (bytes + step - 1) / step * step;
}

}  // namespace

RecordStore::~RecordStore() {
  if (table_ != nullptr) ReleaseHeapStore(table_);
  if (records_ != nullptr) ReleaseHeapStore(records_);
}

bool RecordStore::Init(WORD wStart, WORD wEnd) {
  if (Initialised()) return Fail("LocalInit", "the segment already has a local heap");
  // Rounded down to whole alignment units: 0x10 to 0x1D is 13 bytes and leaves 8. An end at or
  // below the start counts as 0 instead of wrapping.
  const std::size_t bytes =
      wEnd > wStart ? (std::size_t{wEnd} - wStart) / kRecordAlign * kRecordAlign : 0;
  if (bytes == 0) {
    char what[64];
    std::snprintf(what, sizeof what, "heap from 0x%04X to 0x%04X is too small", unsigned{wStart},
                  unsigned{wEnd});
    return Fail("LocalInit", what);
  }
  table_ = static_cast<Slot*>(ReserveHeapStore(kTableBytes));
  records_ = static_cast<std::uint8_t*>(ReserveHeapStore(kRecordSpaceBytes));
  lockedBytes_ = bytes;
  segmentLocked_ = true;
  // The table's pages wait for the first Alloc. On failure both pointers go back to null, so
  // Initialised() stays false and the destructor releases nothing twice.
  if (table_ == nullptr || records_ == nullptr || !CommitHeapStore(records_, bytes)) {
    if (table_ != nullptr) ReleaseHeapStore(table_);
    if (records_ != nullptr) ReleaseHeapStore(records_);
    table_ = nullptr;
    records_ = nullptr;
    return Fail("LocalInit", "no memory for the heap");
  }
  recordsCommitted_ = bytes;
  return true;
}

HLOCAL RecordStore::Alloc(WORD /*wFlags*/, WORD wBytes) {
  if (!Initialised()) {
    Fail("LocalAlloc", "no local heap in this segment");
    return NoRoom();
  }
  // Past the last index HandleAt would wrap: 0xFFFF works out to 0x10001, cut to 1, a handle
  // already given.
  if (count_ == kHandles) return NoRoom();  // every handle of the load is given
  const std::size_t room = RecordBytes(wBytes);
  if ((top_ + room > recordsCommitted_ || (count_ + 1) * sizeof(Slot) > tableCommitted_) &&
      !Commit(room))
    return NoRoom();
  // Written only once the room is committed, so a refused call leaves count_ and top_ as they
  // were. The offset fits 32 bits, as top_ never passes 16 MiB.
  table_[count_] = Slot{static_cast<std::uint32_t>(top_), wBytes, 0};
  top_ += room;
  return HandleAt(count_++);
}

HLOCAL RecordStore::NoRoom() {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

bool RecordStore::Commit(std::size_t recordBytes) {
  const std::size_t need = top_ + recordBytes;
  if (need > Limit()) return false;
  if (need > recordsCommitted_) {
    // Reached only after UnlockSegment, since Init commits the whole locked size: a need of 70,000
    // bytes then commits 131,072.
    const std::size_t grown = std::min(Limit(), RoundUp(need, kCommitStepBytes));
    if (!CommitHeapStore(records_, grown)) return false;
    recordsCommitted_ = grown;
  }
  const std::size_t slotsEnd = (count_ + 1) * sizeof(Slot);
  if (slotsEnd > tableCommitted_) {
    const std::size_t grown = std::min(kTableBytes, RoundUp(slotsEnd, kCommitStepBytes));
    // A failure here keeps the records' growth already noted, which a later call can use.
    if (!CommitHeapStore(table_, grown)) return false;
    tableCommitted_ = grown;
  }
  return true;
}

void* RecordStore::Refused(const char* service, HLOCAL hMem, const char* before,
                           const char* after) {
  if (!Initialised()) {
    Fail(service, "no local heap in this segment");
    return nullptr;
  }
  char what[64];
  if (IndexOf(hMem) >= count_)
    std::snprintf(what, sizeof what, "bad handle 0x%04X", unsigned{hMem});
  else
    std::snprintf(what, sizeof what, "%s0x%04X%s", before, unsigned{hMem}, after);
  Fail(service, what);
  return nullptr;
}

BOOL RecordStore::RefusedUnlock(HLOCAL hMem, const char* before, const char* after) {
  Refused("LocalUnlock", hMem, before, after);
  return FALSE;
}

}  // namespace korvan::win
