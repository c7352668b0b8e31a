// burst.h - the burst rule both hosts follow for a timer armed with interval
// 0, and the tracker that keeps what it decides on. The rule, what counts
// as a delivery and the table of its cases are told once, in
// docs/korvan-sim.md ("A backlog and period 0"). Each host keeps its own
// clock, tick grid, list and wait; the tracker says which of them an arm and
// a callback use.
//
// BurstRecord is the rule on one burst: what its callbacks delivered, whether
// it is spent, its tick. BurstTracker keeps the record with the callbacks in
// progress: a callback's begin and end, whether it has delivered, the bursts
// of the callbacks that nested ones interrupt, and the due time of an arm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/platform.h"

namespace korvan {

// One message as a timer callback handed it over.
struct BurstDelivery {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool sent;
};

// Where a timer is due, by the rule.
enum class BurstDue {
  Interval,   // at now + interval on the host's grid, as any timer
  InBurst,    // at once, as the next callback of the present burst
  AfterTick,  // on the host's first tick after the burst's start, or at once if
              // that has passed; its callback starts a burst of its own
};

// The record of one burst. `List` is the host's growable list of
// BurstDelivery: begin(), end(), clear(), release(), and push_back() that
// returns false when it has no room (the burst is then taken as spent: it
// waits a tick rather than go on without knowing).
template <class List>
class BurstRecord {
 public:
  // A burst that starts now; `tickMs` is the host's first tick after its
  // start.
  void Begin(std::uint64_t tickMs) {
    tickMs_ = tickMs;
    spent_ = false;
    seen_ = 0;
    deliveries_.clear();
  }
  std::uint64_t TickMs() const { return tickMs_; }
  bool Spent() const { return spent_; }

  // Where a timer armed with `interval` is due: `inCallback` when a timer
  // callback is in progress (a procedure it called included), `delivered`
  // when that callback has handed a message over, `soonestMs` the soonest
  // the host would fire it at once (for a client's timer, on its grid).
  BurstDue DueOfArm(WORD interval, bool inCallback, bool delivered, std::uint64_t soonestMs) const {
    if (interval != 0) return BurstDue::Interval;
    if (inCallback) return delivered && !spent_ ? BurstDue::InBurst : BurstDue::AfterTick;
    // A client's 0 before the last burst's tick: a burst of its own would
    // give a schedule of period 0 two deliveries more on that tick for each
    // such call. Before any burst the tick is 0, long passed.
    if (spent_) return BurstDue::AfterTick;
    return soonestMs < tickMs_ ? BurstDue::InBurst : BurstDue::Interval;
  }

  // Whether a timer armed as the burst's next callback still is one when it
  // fires at `nowMs`. From the burst's tick on it starts a burst of its own:
  // a spent burst whose tick has passed would otherwise start the next at
  // once, three deliveries or more at one instant.
  bool GoesOn(bool armedInBurst, std::uint64_t nowMs) const {
    return armedInBurst && nowMs < tickMs_;
  }

  // A message a callback of the burst handed over itself (not one that a
  // procedure it called sent on).
  void Note(const BurstDelivery& d) {
    if (spent_) return;
    // One bit for each delivery's hash: one whose bit is clear is new
    // without a search.
    std::uint64_t mix = Bits(d.hwnd) ^ std::uint64_t{d.message} << 16 ^
                        std::uint64_t{d.wParam} << 32 ^ std::uint64_t{d.sent} << 48 ^
                        static_cast<std::uint32_t>(d.lParam);
    mix ^= mix >> 32;
    const std::uint64_t bit = std::uint64_t{1} << (mix * 0x9E3779B97F4A7C15u >> 58);
    const bool maybeSeen = (seen_ & bit) != 0;
    seen_ |= bit;
    if (maybeSeen) [[unlikely]] {
      for (const BurstDelivery& earlier : deliveries_) {
        if (earlier.hwnd == d.hwnd && earlier.message == d.message && earlier.wParam == d.wParam &&
            earlier.lParam == d.lParam && earlier.sent == d.sent) {
          spent_ = true;
          return;
        }
      }
    }
    if (!deliveries_.push_back(d)) spent_ = true;
  }

  // A callback of the burst returned; one that delivered nothing spends it
  // (a re-arm of 0 from it would otherwise come round at once, for ever).
  void CallbackEnded(bool delivered) {
    if (!delivered) spent_ = true;
  }

  void Release() { deliveries_.release(); }

 private:
  template <class T>
  static std::uint64_t Bits(T v) {
    if constexpr (std::is_pointer_v<T>)
      return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(v));
    else
      return static_cast<std::uint64_t>(v);
  }

  std::uint64_t tickMs_ = 0;
  bool spent_ = false;
  std::uint64_t seen_ = 0;
  List deliveries_;
};

// Where a timer callback runs, as its host tells it: the call level on the
// emulated host, the thread on Windows. A delivery made in the callback's own
// place is the callback's; one made deeper (by a procedure the callback
// called) or elsewhere is not.
using BurstContext = std::uint64_t;

// Where a timer armed now is due, and whether its callback goes on with the
// present burst (the mark the host keeps with the timer for BeginCallback).
struct BurstArm {
  std::uint64_t dueMs;
  BurstDue due;
};

// The burst a host's timer callbacks make, kept in one place: the callback in
// progress (its begin and end, and whether it has delivered), the callbacks
// that nested ones interrupt with their bursts kept aside, what each
// delivery notes, and when an arm is due. The host supplies its grid (the
// functions it passes to BeginCallback and Arm), its list (as BurstRecord)
// and its wait; it keeps with each timer the mark that Arm gives.
template <class List>
class BurstTracker {
 public:
  // What a callback's begin set aside for its end: the callback it
  // interrupts, if one was in progress, and that one's burst when this one
  // starts its own.
  class Interrupted {
    friend class BurstTracker;
    BurstContext context_;
    bool delivered_;
    bool burstKept_ = false;
    BurstRecord<List> burst_;
  };

  // A timer callback begins at `nowMs`, in `context`. `armedInBurst` is its
  // timer's mark, which the firing spends: the callback goes on with the
  // present burst when its timer was armed in it and the burst's tick has
  // not come; otherwise it begins a burst whose tick is tickAfter(nowMs),
  // keeping the burst of a callback it interrupts aside until it ends.
  template <class TickAfter>
  [[nodiscard]] Interrupted BeginCallback(bool& armedInBurst, std::uint64_t nowMs,
                                          BurstContext context, TickAfter tickAfter) {
    Interrupted outer;
    outer.context_ = context_;
    outer.delivered_ = delivered_;
    const bool goesOn = burst_.GoesOn(armedInBurst, nowMs);
    armedInBurst = false;
    if (!goesOn) {
      if (context_ != kNoCallback) [[unlikely]] {
        std::swap(outer.burst_, burst_);
        outer.burstKept_ = true;
      }
      burst_.Begin(tickAfter(nowMs));
    }
    context_ = context;
    delivered_ = false;
    return outer;
  }

  // The callback that `outer` came from returned: one that delivered nothing
  // spends its burst; the callback it interrupted, and that one's burst,
  // are back.
  void EndCallback(Interrupted& outer) {
    burst_.CallbackEnded(delivered_);
    context_ = outer.context_;
    delivered_ = outer.delivered_;
    if (outer.burstKept_) [[unlikely]] {
      std::swap(outer.burst_, burst_);
      outer.burst_.Release();  // the nested callback's
    }
  }

  bool InCallback() const { return context_ != kNoCallback; }

  // A message handed over in `context` (a post or a send, to a window or to
  // a handle that is none): the innermost callback's own when it was made in
  // that callback's place.
  void Note(const BurstDelivery& d, BurstContext context) {
    if (context == context_) [[unlikely]]
      NoteOwn(d);
  }

  // When a timer armed at `nowMs` with `interval` is due: `fromCallback` when
  // it is armed while a callback is in progress, by the callback or by what
  // it called, on the callback's thread; atOrAfter(t) is the host's first
  // tick at or after t.
  template <class AtOrAfter>
  BurstArm Arm(WORD interval, std::uint64_t nowMs, bool fromCallback, AtOrAfter atOrAfter) const {
    if (interval != 0) return {atOrAfter(nowMs + interval), BurstDue::Interval};
    const std::uint64_t soonestMs = fromCallback ? nowMs : atOrAfter(nowMs);
    const BurstDue due = burst_.DueOfArm(interval, fromCallback, delivered_, soonestMs);
    switch (due) {
      case BurstDue::InBurst:
        return {soonestMs, due};
      case BurstDue::AfterTick:
        return {soonestMs > burst_.TickMs() ? soonestMs : burst_.TickMs(), due};
      case BurstDue::Interval:
        break;
    }
    return {soonestMs, due};
  }

  // The present burst, as the rule sees it.
  const BurstRecord<List>& Burst() const { return burst_; }
  bool Delivered() const { return delivered_; }

  void Release() { burst_.Release(); }

 private:
  static constexpr BurstContext kNoCallback = ~BurstContext{0};

  [[gnu::noinline]] void NoteOwn(const BurstDelivery& d) {
    delivered_ = true;
    burst_.Note(d);
  }

  BurstContext context_ = kNoCallback;  // of the innermost callback in progress
  bool delivered_ = false;              // by it, itself
  BurstRecord<List> burst_;
};

}  // namespace korvan
