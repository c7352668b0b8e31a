// timer_table.h - the emulated host's live timers: slots that are reused,
// linked oldest first, and a table from identifier to slot, so that neither
// SetTimer nor KillTimer searches or, once the slots are there, allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/emu/host.h"

namespace korvan::host {

#pragma GCC visibility push(hidden)

constexpr std::uint32_t kNoTimer = 0xFFFFFFFF;

struct Timer {
  WORD id;
  WORD interval;
  Millis armedAt;
  Millis nextFire;
  TIMERPROC proc;
  std::uint32_t older;  // neighbours in the list of live timers, oldest first
  std::uint32_t newer;
  // Armed with interval 0 by a callback whose burst goes on: its callback,
  // due at once, belongs to that burst rather than starting one.
  bool continuesBurst;
};

class TimerTable {
 public:
  std::size_t Size() const { return live_; }
  std::uint32_t Oldest() const { return oldest_; }
  Timer& At(std::uint32_t slot) { return slots_[slot]; }
  const Timer& At(std::uint32_t slot) const { return slots_[slot]; }

  // The slot of a live timer, or kNoTimer.
  std::uint32_t Find(WORD id) const {
    return slotOfId_.empty() || slotOfId_[id] == 0 ? kNoTimer : slotOfId_[id] - 1u;
  }

  void Add(const Timer& t) {
    std::uint32_t slot = free_;
    if (slot == kNoTimer) [[unlikely]]
      slot = NewSlot();
    Timer& s = slots_[slot];
    free_ = s.newer;
    s = t;
    s.older = newest_;
    s.newer = kNoTimer;
    if (newest_ != kNoTimer)
      slots_[newest_].newer = slot;
    else
      oldest_ = slot;
    newest_ = slot;
    slotOfId_[t.id] = static_cast<std::uint16_t>(slot + 1);
    ++live_;
  }

  // No live timers, with the storage kept for the next run.
  void Clear() {
    for (std::uint32_t i = oldest_; i != kNoTimer; i = slots_[i].newer) slotOfId_[slots_[i].id] = 0;
    slots_.clear();
    free_ = oldest_ = newest_ = kNoTimer;
    live_ = 0;
  }

  void Remove(std::uint32_t slot) {
    Timer& s = slots_[slot];
    if (s.older != kNoTimer)
      slots_[s.older].newer = s.newer;
    else
      oldest_ = s.newer;
    if (s.newer != kNoTimer)
      slots_[s.newer].older = s.older;
    else
      newest_ = s.older;
    slotOfId_[s.id] = 0;
    s.newer = free_;  // free slots are linked through `newer`
    free_ = slot;
    --live_;
  }

 private:
  // A slot for the free list when it is empty; the identifier table is made
  // with the first.
  [[gnu::noinline]] std::uint32_t NewSlot() {
    if (slotOfId_.empty()) slotOfId_.assign(0x10000, 0);
    slots_.emplace_back();
    slots_.back().newer = kNoTimer;
    return free_ = static_cast<std::uint32_t>(slots_.size() - 1);
  }

  std::vector<Timer> slots_;
  std::uint32_t free_ = kNoTimer;        // first free slot
  std::vector<std::uint16_t> slotOfId_;  // slot + 1 of each live identifier; 0 for none
  std::uint32_t oldest_ = kNoTimer;
  std::uint32_t newest_ = kNoTimer;
  std::size_t live_ = 0;
};

#pragma GCC visibility pop

}  // namespace korvan::host
