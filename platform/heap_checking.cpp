// heap_checking.cpp - the checking heap: handle table, guarded blocks,
// compaction, growth, the move-every-call mode and the audit.
#include <algorithm>
#include <cstring>

#include "platform/heap.h"
#include "platform/hex.h"

namespace korvan {

namespace {

constexpr std::uint16_t kMagic = 0x4B48;
constexpr std::uint8_t kGuardByte = 0xFD;
constexpr std::uint8_t kFreeByte = 0xDD;
constexpr std::uint8_t kNewByte = 0xA5;  // contents of a new block are undefined

std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void Put64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// A block's header: a mark, its handle, its size and the handle inverted.
std::uint64_t HeaderWord(HLOCAL hMem, WORD wBytes) {
  return std::uint64_t{kMagic} | std::uint64_t{hMem} << 16 | std::uint64_t{wBytes} << 32 |
         std::uint64_t{static_cast<std::uint16_t>(~hMem)} << 48;
}

// Offset of the first byte in [from, to) that is not free fill, or `to`.
std::size_t FirstWritten(const std::uint8_t* arena, std::size_t from, std::size_t to) {
  static const std::vector<std::uint8_t> kFill(4096, kFreeByte);
  while (from < to) {
    const std::size_t n = std::min(to - from, kFill.size());
    if (std::memcmp(arena + from, kFill.data(), n) != 0) {
      while (arena[from] == kFreeByte) ++from;
      return from;
    }
    from += n;
  }
  return to;
}

}  // namespace

bool CheckingHeap::Init(WORD wStart, WORD wEnd) {
  if (initialised_) return Fail("LocalInit", "the segment already has a local heap");
  if (!ArenaBounds(wStart, wEnd, size_, capacity_)) return false;
  arena_.assign(capacity_, kFreeByte);
  // Room for as many blocks as can ever fit, so that no allocation pays for
  // the tables being copied.
  entries_.reserve(capacity_ / BlockBytes(0));
  order_.reserve(capacity_ / BlockBytes(0));
  initialised_ = true;
  segmentLocked_ = true;
  return true;
}

bool CheckingHeap::BlockIntact(const Entry& e, HLOCAL hMem, bool checkGuard) const {
  const std::size_t total = BlockBytes(e.bytes);
  if (e.offset + total > size_) return false;
  const std::uint8_t* p = arena_.data() + e.offset;
  // The header as one word, the guard (4 to 11 bytes) as overlapping words:
  // this runs on every lock and unlock.
  if (Get64(p) != HeaderWord(hMem, e.bytes)) return false;
  if (!checkGuard) return true;
  const std::uint8_t* guard = p + kHeaderBytes + e.bytes;
  const std::size_t guardBytes = total - kHeaderBytes - e.bytes;
  constexpr std::uint32_t kGuard32 = 0x01010101u * kGuardByte;
  if (Get32(guard) != kGuard32 || Get32(guard + guardBytes - 4) != kGuard32) return false;
  return guardBytes <= 8 || Get32(guard + 4) == kGuard32;
}

std::string CheckingHeap::BlockFault(const Entry& e, HLOCAL hMem) const {
  if (e.offset % kAlign == 0 && BlockIntact(e, hMem)) return {};
  const std::size_t total = BlockBytes(e.bytes);
  if (e.offset % kAlign != 0 || e.offset + total > size_) {
    return "block " + Hex(hMem) + " lies outside the heap";
  }
  const std::uint8_t* p = arena_.data() + e.offset;
  if (Get64(p) != HeaderWord(hMem, e.bytes)) {
    return "header of block " + Hex(hMem) + " is corrupted";
  }
  for (std::size_t k = kHeaderBytes + e.bytes; k < total; ++k) {
    if (p[k] != kGuardByte) {
      return "guard mark behind block " + Hex(hMem) + " is trampled (" +
             std::to_string(k - kHeaderBytes - e.bytes) + " bytes past its end)";
    }
  }
  return {};
}

std::string CheckingHeap::ArenaFault() const {
  std::size_t end = 0;
  for (std::size_t i : order_) {
    const Entry& e = entries_[i];
    if (e.offset < end) return "blocks overlap at " + Hex(e.offset);
    if (const std::size_t k = FirstWritten(arena_.data(), end, e.offset); k < e.offset)
      return "free space written at offset " + Hex(static_cast<unsigned>(k));
    std::string fault = BlockFault(e, HandleOf(i));
    if (!fault.empty()) return fault;
    end = e.offset + BlockBytes(e.bytes);
  }
  if (const std::size_t k = FirstWritten(arena_.data(), end, size_); k < size_)
    return "free space written at offset " + Hex(static_cast<unsigned>(k));
  return {};
}

CheckingHeap::Entry* CheckingHeap::Find(HLOCAL hMem, const char* service, bool checkGuard) {
  const std::size_t index = hMem / 4u;
  if (initialised_ && hMem % 4 == 0 && index - 1 < entries_.size()) {
    Entry& e = entries_[index - 1];
    if (e.used && BlockIntact(e, hMem, checkGuard)) return &e;
  }
  NotFound(hMem, service);
  return nullptr;
}

// Kept out of line, so that the checks above stay small enough to inline.
void CheckingHeap::NotFound(HLOCAL hMem, const char* service) {
  if (!initialised_) {
    Fail(service, "no local heap in this segment");
    return;
  }
  const std::size_t index = hMem / 4u;
  if (hMem == 0 || hMem % 4 != 0 || index > entries_.size() || !entries_[index - 1].used) {
    Fail(service, "bad handle " + Hex(hMem));
    return;
  }
  corrupted_ = true;
  Fail(service, BlockFault(entries_[index - 1], hMem));
}

std::size_t CheckingHeap::Top() const {
  if (order_.empty()) return 0;
  const Entry& highest = entries_[order_.back()];
  return highest.offset + BlockBytes(highest.bytes);
}

bool CheckingHeap::FindRoom(std::size_t need, std::uint32_t& offset) const {
  // Blocks are never freed, so the room above the highest block is nearly
  // always where a new one goes; gaps below it come only from moves.
  const std::size_t top = Top();
  if (top + need <= size_) {
    offset = static_cast<std::uint32_t>(top);
    return true;
  }
  if (top == bytesUsed_) return false;  // no gaps: the blocks lie end to end
  std::size_t at = 0;
  for (std::size_t i : order_) {
    const Entry& e = entries_[i];
    if (e.offset >= at + need) break;
    at = e.offset + BlockBytes(e.bytes);
  }
  if (at + need > size_) return false;
  offset = static_cast<std::uint32_t>(at);
  return true;
}

void CheckingHeap::PlaceBlock(std::size_t index, std::uint32_t to) {
  Entry& e = entries_[index];
  if (e.offset == to) return;
  std::memmove(arena_.data() + to, arena_.data() + e.offset, BlockBytes(e.bytes));
  e.offset = to;
}

void CheckingHeap::FillFree() {
  std::size_t end = 0;
  for (std::size_t i : order_) {
    const Entry& e = entries_[i];
    std::fill(arena_.begin() + static_cast<std::ptrdiff_t>(end),
              arena_.begin() + static_cast<std::ptrdiff_t>(e.offset), kFreeByte);
    end = e.offset + BlockBytes(e.bytes);
  }
  // Beyond the present size nothing has ever been written.
  std::fill(arena_.begin() + static_cast<std::ptrdiff_t>(end),
            arena_.begin() + static_cast<std::ptrdiff_t>(size_), kFreeByte);
}

void CheckingHeap::Compact() {
  std::uint32_t cursor = 0;
  for (std::size_t i : order_) {
    Entry& e = entries_[i];
    if (!Pinned(e)) PlaceBlock(i, cursor);
    cursor = e.offset + static_cast<std::uint32_t>(BlockBytes(e.bytes));
  }
  FillFree();
}

void CheckingHeap::MoveAll() {
  if (!initialised_ || corrupted_) return;
  std::string fault = ArenaFault();
  if (!fault.empty()) {
    corrupted_ = true;
    Fail("heap move", fault);
    return;
  }
  ++moves_;
  // Between locked blocks, the unlocked ones are laid out again as one run at
  // a new place in the free room, chosen from a scrambled call count so that
  // an address does not soon come back; each of them moves when there is room.
  const std::vector<std::size_t>& order = order_;
  std::size_t lo = 0;
  std::size_t first = 0;
  for (std::size_t k = 0; k <= order.size(); ++k) {
    const bool end = k == order.size();
    if (!end && !Pinned(entries_[order[k]])) continue;
    const std::size_t hi = end ? size_ : entries_[order[k]].offset;
    std::size_t bytes = 0;
    for (std::size_t j = first; j < k; ++j) bytes += BlockBytes(entries_[order[j]].bytes);
    const std::size_t places = (hi - lo - bytes) / kAlign + 1;
    if (k > first && places > 1) {
      std::size_t pick = static_cast<std::size_t>((moves_ * 2654435761u + lo) % places);
      for (std::size_t tries = 0; tries < places; ++tries, pick = (pick + 1) % places) {
        std::size_t at = lo + pick * kAlign;
        bool allMove = true;
        for (std::size_t j = first; j < k && allMove; ++j) {
          allMove = entries_[order[j]].offset != at;
          at += BlockBytes(entries_[order[j]].bytes);
        }
        if (allMove) break;
      }
      std::vector<std::uint8_t> saved(arena_.begin() + static_cast<std::ptrdiff_t>(lo),
                                      arena_.begin() + static_cast<std::ptrdiff_t>(hi));
      std::fill(arena_.begin() + static_cast<std::ptrdiff_t>(lo),
                arena_.begin() + static_cast<std::ptrdiff_t>(hi), kFreeByte);
      std::size_t at = lo + pick * kAlign;
      for (std::size_t j = first; j < k; ++j) {
        Entry& e = entries_[order[j]];
        const std::size_t total = BlockBytes(e.bytes);
        std::memcpy(arena_.data() + at, saved.data() + (e.offset - lo), total);
        e.offset = static_cast<std::uint32_t>(at);
        at += total;
      }
    }
    if (!end) {
      lo = entries_[order[k]].offset + BlockBytes(entries_[order[k]].bytes);
      first = k + 1;
    }
  }
}

bool CheckingHeap::Grow(std::size_t need) {
  if (segmentLocked_) return false;
  // The room above the present size is still free fill from Init().
  const std::size_t grown = GrownSize(size_, capacity_, Top(), need);
  if (grown == 0) return false;
  size_ = grown;
  return true;
}

HLOCAL CheckingHeap::Alloc(WORD wFlags, WORD wBytes) {
  if (!initialised_) {
    Fail("LocalAlloc", "no local heap in this segment");
    return 0;
  }
  if (corrupted_) {
    Fail("LocalAlloc", "the heap is corrupted; nothing is allocated");
    return 0;
  }
  // The whole arena is checked on every call in the move-every-call test
  // mode (MoveAll does it) and by the audit; otherwise only the free room a
  // new block is about to take, so an allocation costs no more than the
  // search for room.
  if (moveEveryCall_) MoveAll();
  if (corrupted_) return 0;

  const std::size_t need = BlockBytes(wBytes);
  std::uint32_t offset = 0;
  if (!FindRoom(need, offset)) {
    // Holes come only from moves; without them compaction would gain nothing.
    if (Top() > bytesUsed_) Compact();
    if (!FindRoom(need, offset) && !(Grow(need) && FindRoom(need, offset))) return 0;
  }
  if (const std::size_t k = FirstWritten(arena_.data(), offset, offset + need); k < offset + need) {
    corrupted_ = true;
    Fail("LocalAlloc", "free space written at offset " + Hex(static_cast<unsigned>(k)));
    return 0;
  }
  std::size_t index = firstUnused_;
  while (index < entries_.size() && entries_[index].used) ++index;
  firstUnused_ = index + 1;
  if (HandleOf(index) == 0 || index >= 0x3FFF) return 0;
  if (index == entries_.size()) entries_.emplace_back();
  order_.insert(std::upper_bound(
                    order_.begin(), order_.end(), offset,
                    [this](std::uint32_t off, std::size_t i) { return off < entries_[i].offset; }),
                index);

  Entry& e = entries_[index];
  e = Entry{offset, wBytes, 0, true, (wFlags & LMEM_MOVEABLE) == 0};
  bytesUsed_ += need;
  const HLOCAL h = HandleOf(index);
  std::uint8_t* p = arena_.data() + offset;
  Put64(p, HeaderWord(h, wBytes));
  std::memset(p + kHeaderBytes, (wFlags & LMEM_ZEROINIT) ? 0 : kNewByte, wBytes);
  std::memset(p + kHeaderBytes + wBytes, kGuardByte, need - kHeaderBytes - wBytes);
  return h;
}

void* CheckingHeap::Lock(HLOCAL hMem) {
  if (moveEveryCall_) MoveAll();
  // Only the header here: the block's contents can change only while it is
  // locked, so its guard is checked when it is unlocked.
  Entry* e = Find(hMem, "LocalLock", false);
  if (e == nullptr) return nullptr;
  if (e->locks == kMaxLocks) {
    Fail("LocalLock", "lock count of " + Hex(hMem) + " overflows");
    return nullptr;
  }
  ++e->locks;
  return arena_.data() + e->offset + kHeaderBytes;
}

BOOL CheckingHeap::Unlock(HLOCAL hMem) {
  Entry* e = Find(hMem, "LocalUnlock", true);
  if (e == nullptr) return FALSE;
  if (e->locks == 0) {
    Fail("LocalUnlock", "block " + Hex(hMem) + " is not locked");
    return FALSE;
  }
  --e->locks;
  if (moveEveryCall_) MoveAll();
  return TRUE;
}

void CheckingHeap::UnlockSegment() {
  segmentLocked_ = false;
  if (moveEveryCall_) MoveAll();
}

std::size_t CheckingHeap::Peek(HLOCAL hMem, void* out, std::size_t bytes) const {
  const std::size_t index = hMem / 4u;
  if (!initialised_ || hMem % 4 != 0 || index - 1 >= entries_.size()) return 0;
  const Entry& e = entries_[index - 1];
  if (!e.used) return 0;
  const std::size_t n = bytes < e.bytes ? bytes : e.bytes;
  std::memcpy(out, arena_.data() + e.offset + kHeaderBytes, n);
  return n;
}

HeapAudit CheckingHeap::Check() const {
  HeapAudit a;
  a.size = size_;
  a.capacity = segmentLocked_ ? size_ : capacity_;
  if (!initialised_) {
    a.ok = false;
    a.problem = "no local heap in this segment";
    return a;
  }
  for (const Entry& e : entries_) {
    if (!e.used) continue;
    ++a.blocks;
    if (e.locks != 0) ++a.lockedBlocks;
    a.bytesUsed += BlockBytes(e.bytes);
  }
  a.bytesFree = size_ - std::min(size_, a.bytesUsed);
  std::size_t end = 0;
  for (std::size_t i : order_) {
    a.largestFree = std::max<std::size_t>(
        a.largestFree, entries_[i].offset - std::min<std::size_t>(end, entries_[i].offset));
    end = entries_[i].offset + BlockBytes(entries_[i].bytes);
  }
  a.largestFree = std::max(a.largestFree, size_ - std::min(end, size_));
  a.problem = ArenaFault();
  a.ok = a.problem.empty();
  return a;
}

}  // namespace korvan
