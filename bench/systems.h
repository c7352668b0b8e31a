// systems.h - the timer facilities the benchmarks compare, behind one small
// interface: KORVAN on the emulated host (loaded by name, bound by ordinal),
// libuv, GLib, std::multimap and an indexed binary heap.
//
// A system holds "timers" named by small integer ids of the benchmark's own
// (for KORVAN the id is the schedule handle itself). Every operation the
// benchmarks measure is one virtual call into here and then one call of the
// facility, so each figure carries the same few instructions of wrapper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvan::bench {

// The periods of one run: uniform in [lo, 65535], or all equal.
enum class Periods { Uniform, Equal };
inline constexpr std::uint16_t kEqualPeriod = 1000;
const char* PeriodsName(Periods p);

// Deterministic periods: sample s of a case always sees the same ones.
std::vector<std::uint16_t> MakePeriods(Periods kind, std::size_t n, std::uint32_t seed,
                                       std::uint16_t lo);

class TimerSystem {
 public:
  virtual ~TimerSystem() = default;
  virtual const char* Name() const = 0;
  // A fresh, empty facility with room for `capacity` timers. False with a
  // reason in Error() when it cannot be had.
  virtual bool Open(std::size_t capacity) = 0;
  virtual void Close() = 0;
  // A repeating timer of `period` ms; returns its id, or -1 when refused.
  virtual long Schedule(std::uint16_t period) = 0;
  virtual bool Delete(long id) = 0;
  // Makes every live timer due (time moves on past the longest period).
  virtual void MakeDue() = 0;
  // Delivers what is due, one callback per timer, each re-armed for its
  // next period; returns the number of deliveries.
  virtual std::size_t Drain() = 0;
  // Makes the timer that is due first due now, and no other (periods of at
  // least 1000 ms); false where the facility cannot.
  virtual bool MakeHeadDue() { return false; }
  // One turn of the facility's loop: what is due now is delivered; returns
  // the number of deliveries.
  virtual std::size_t Turn() { return Drain(); }
  // Memory one more timer takes, in bytes, measured on `n` timers.
  virtual double BytesPerTimer(std::size_t n) = 0;
  // What the byte figure counts, in words.
  virtual std::string BytesNote() const = 0;
  const std::string& Error() const { return error_; }

 protected:
  std::string error_;
};

std::unique_ptr<TimerSystem> MakeKorvan();
// KORVAN called by name through its import library (libkorvan.a), as a
// client that links it does; not among MakeAll().
std::unique_ptr<TimerSystem> MakeKorvanImport();
std::unique_ptr<TimerSystem> MakeLibuv();
std::unique_ptr<TimerSystem> MakeGlib();
std::unique_ptr<TimerSystem> MakeMultimap();
std::unique_ptr<TimerSystem> MakeIndexedHeap();

// Every system, KORVAN first.
std::vector<std::unique_ptr<TimerSystem>> MakeAll();

// The number of schedules KORVAN's local heap holds at most (its capacity),
// found by scheduling until ScheduleMessage returns 0; 0 when the module
// cannot be loaded.
std::size_t KorvanCapacity();

// Heap bytes in use by malloc, for the peers' memory figures.
std::size_t MallocBytesInUse();

}  // namespace korvan::bench
