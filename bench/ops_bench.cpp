// ops_bench.cpp - wall-clock cost per operation with Google Benchmark, for
// the same workloads that korvan-bench-count counts in instructions:
//   Schedule/<system>/<periods>/<n>   one schedule onto a queue of n-1
//   Delete/<system>/<periods>/<n>     one delete, of a random one of n
//   Delivery/<system>/<periods>/<n>   a backlog of n due timers, drained
//   Clock                             the timing itself (two clock reads)
// Each iteration times one operation (manual time); the set-up around it is
// not timed. Iteration counts are fixed, so that a run takes the same time
// on every machine; --quick cuts them to a handful (CI).
//
//   korvan-bench-ops [--quick] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "bench/systems.h"

using namespace korvan::bench;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// How many schedules one Open() is used for. KORVAN never releases a record,
// so its heap fills with deleted ones; it is loaded afresh after a few
// operations, so that its heap holds about n records, as in the instruction
// counts. The peers recycle.
std::size_t gKorvanCapacity = 0;
std::size_t Budget(const TimerSystem& sys, std::size_t n) {
  if (std::strcmp(sys.Name(), "korvan") != 0) return ~std::size_t{0};
  return std::min(gKorvanCapacity, n + 8);
}

std::uint16_t NextPeriod(std::mt19937& rng, Periods kind, std::uint16_t lo) {
  if (kind == Periods::Equal) return kEqualPeriod;
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(lo, 65535)(rng));
}

// Holds n-1 timers (ScheduleFirst) or n timers (DeleteFirst) between the
// timed operations, re-opening the system when its budget runs out.
class Queue {
 public:
  Queue(TimerSystem& sys, Periods kind, std::size_t n)
      : sys_(sys), kind_(kind), n_(n), rng_(static_cast<unsigned>(n)) {}

  bool Refill(benchmark::State& state) {
    if (!sys_.Open(n_ + 1)) {
      state.SkipWithError(sys_.Error().c_str());
      return false;
    }
    made_ = 0;
    ids_.clear();
    while (ids_.size() + 1 < n_) Add();
    return true;
  }
  bool NeedsRefill() const { return made_ >= Budget(sys_, n_); }
  std::uint16_t Period() { return NextPeriod(rng_, kind_, 0); }
  void Add() { Keep(sys_.Schedule(Period())); }
  void Keep(long id) {
    ++made_;
    ids_.push_back(id);
  }
  // Takes a random one out of the list; the caller deletes it.
  long Victim() {
    const std::size_t i = rng_() % ids_.size();
    const long id = ids_[i];
    ids_[i] = ids_.back();
    ids_.pop_back();
    return id;
  }
  TimerSystem& sys() { return sys_; }

 private:
  TimerSystem& sys_;
  Periods kind_;
  std::size_t n_;
  std::mt19937 rng_;
  std::vector<long> ids_;
  std::size_t made_ = 0;
};

void ScheduleBench(benchmark::State& state, TimerSystem* sys, Periods kind, std::size_t n) {
  Queue q(*sys, kind, n);
  if (!q.Refill(state)) return;
  for (auto _ : state) {
    if (q.NeedsRefill() && !q.Refill(state)) break;
    const std::uint16_t period = q.Period();
    const auto t0 = Clock::now();
    const long id = sys->Schedule(period);
    const auto t1 = Clock::now();
    state.SetIterationTime(Seconds(t0, t1));
    if (id < 0) {
      state.SkipWithError("schedule refused");
      break;
    }
    q.Keep(id);
    sys->Delete(q.Victim());
  }
  sys->Close();
}

void DeleteBench(benchmark::State& state, TimerSystem* sys, Periods kind, std::size_t n) {
  Queue q(*sys, kind, n);
  if (!q.Refill(state)) return;
  for (auto _ : state) {
    if (q.NeedsRefill() && !q.Refill(state)) break;
    q.Add();
    const long victim = q.Victim();
    const auto t0 = Clock::now();
    const bool ok = sys->Delete(victim);
    const auto t1 = Clock::now();
    state.SetIterationTime(Seconds(t0, t1));
    if (!ok) {
      state.SkipWithError("delete refused");
      break;
    }
  }
  sys->Close();
}

void DeliveryBench(benchmark::State& state, TimerSystem* sys, Periods kind, std::size_t n) {
  if (!sys->Open(n)) {
    state.SkipWithError(sys->Error().c_str());
    return;
  }
  std::mt19937 rng(static_cast<unsigned>(n));
  for (std::size_t i = 0; i < n; ++i) sys->Schedule(NextPeriod(rng, kind, 1));
  for (auto _ : state) {
    sys->MakeDue();
    const auto t0 = Clock::now();
    const std::size_t got = sys->Drain();
    const auto t1 = Clock::now();
    state.SetIterationTime(Seconds(t0, t1));
    if (got != n) {
      state.SkipWithError("a delivery is missing");
      break;
    }
  }
  state.counters["deliveries"] = static_cast<double>(n);
  sys->Close();
}

void ClockBench(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto t1 = Clock::now();
    state.SetIterationTime(Seconds(t0, t1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else
      argv[out++] = argv[i];
  }
  argc = out;

  static auto systems = MakeAll();
  gKorvanCapacity = KorvanCapacity();
  if (gKorvanCapacity == 0) {
    std::fprintf(stderr, "korvan-bench-ops: KORVAN cannot be loaded\n");
    return 1;
  }

  const std::vector<std::size_t> lengths{10, 100, 500, gKorvanCapacity};
  auto iterations = [&](std::size_t n, bool delivery) -> benchmark::IterationCount {
    if (quick) return 3;
    if (delivery) return n <= 100 ? 300 : (n <= 500 ? 30 : 6);
    return n <= 100 ? 3000 : (n <= 500 ? 1000 : 64);
  };

  benchmark::RegisterBenchmark("Clock", ClockBench)
      ->UseManualTime()
      ->Iterations(quick ? 3 : 100000);
  for (Periods kind : {Periods::Uniform, Periods::Equal}) {
    for (std::size_t n : lengths) {
      for (auto& sys : systems) {
        const std::string tail =
            std::string("/") + sys->Name() + "/" + PeriodsName(kind) + "/" + std::to_string(n);
        TimerSystem* s = sys.get();
        benchmark::RegisterBenchmark(("Schedule" + tail).c_str(), ScheduleBench, s, kind, n)
            ->UseManualTime()
            ->Iterations(iterations(n, false));
        benchmark::RegisterBenchmark(("Delete" + tail).c_str(), DeleteBench, s, kind, n)
            ->UseManualTime()
            ->Iterations(iterations(n, false));
        benchmark::RegisterBenchmark(("Delivery" + tail).c_str(), DeliveryBench, s, kind, n)
            ->UseManualTime()
            ->Iterations(iterations(n, true));
      }
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
