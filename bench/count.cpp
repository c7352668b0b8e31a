// count.cpp - instruction counts per operation, to be run under
//   valgrind --tool=callgrind --collect-atstart=no
// Only the measured calls are collected (client requests toggle collection
// around each), and every case ends with a dump labelled
//   <workload>;<system>;<operation>;<periods>;<n>;<operations counted>
// which bench/report.py reads. Without valgrind the same program runs every
// case natively (the requests do nothing) and checks the deliveries, which is
// how CI keeps it working. It also prints the memory figures and the
// library's capacity as "key value" lines on stdout.
//
//   korvan-bench-count [--samples K] [--quick] [--steady-only]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "bench/systems.h"
#include "platform/emu/host.h"

#if defined(KORVAN_HAVE_CALLGRIND)
#include <valgrind/callgrind.h>
#define KB_TOGGLE() CALLGRIND_TOGGLE_COLLECT
#define KB_ZERO() CALLGRIND_ZERO_STATS
#define KB_DUMP(label) CALLGRIND_DUMP_STATS_AT(label)
#else
#define KB_TOGGLE() ((void)0)
#define KB_ZERO() ((void)0)
#define KB_DUMP(label) ((void)(label))
#endif

using namespace korvan::bench;

namespace {

std::uint32_t Seed(std::size_t n, unsigned sample, Periods kind) {
  return static_cast<std::uint32_t>(n * 7919u + sample * 104729u +
                                    (kind == Periods::Uniform ? 1u : 2u));
}

void Dump(const std::string& label) {
  std::string copy = label;
  KB_DUMP(copy.data());
}

int failures = 0;

// Queue length n after the measured ScheduleMessage: n-1 timers first,
// then the n-th measured. The measured delete takes one of the n at random.
void ScheduleAndDelete(TimerSystem& sys, Periods kind, std::size_t n, unsigned samples) {
  const std::string tail = std::string(";") + PeriodsName(kind) + ";" + std::to_string(n) + ";" +
                           std::to_string(samples);
  for (int pass = 0; pass < 2; ++pass) {
    KB_ZERO();
    for (unsigned s = 0; s < samples; ++s) {
      if (!sys.Open(n + 1)) {
        std::fprintf(stderr, "%s: %s\n", sys.Name(), sys.Error().c_str());
        ++failures;
        return;
      }
      const std::vector<std::uint16_t> periods = MakePeriods(kind, n, Seed(n, s, kind), 0);
      std::vector<long> ids;
      ids.reserve(n);
      for (std::size_t i = 0; i + 1 < n; ++i) ids.push_back(sys.Schedule(periods[i]));
      long id;
      if (pass == 0) KB_TOGGLE();
      id = sys.Schedule(periods[n - 1]);
      if (pass == 0) KB_TOGGLE();
      ids.push_back(id);
      std::mt19937 rng(Seed(n, s, kind) ^ 0x5bd1e995u);
      const long victim = ids[rng() % n];
      bool ok;
      if (pass == 1) KB_TOGGLE();
      ok = sys.Delete(victim);
      if (pass == 1) KB_TOGGLE();
      if (id < 0 || !ok) {
        std::fprintf(stderr, "%s: n=%zu: schedule %s, delete %s\n", sys.Name(), n,
                     id < 0 ? "refused" : "ok", ok ? "ok" : "refused");
        ++failures;
      }
      sys.Close();
    }
    Dump(std::string("w1;") + sys.Name() + (pass == 0 ? ";schedule" : ";delete") + tail);
  }
}

// n timers, all due; one delivery each, with its re-queue and re-arm.
void Delivery(TimerSystem& sys, Periods kind, std::size_t n, unsigned samples) {
  std::size_t total = 0;
  KB_ZERO();
  for (unsigned s = 0; s < samples; ++s) {
    if (!sys.Open(n)) {
      std::fprintf(stderr, "%s: %s\n", sys.Name(), sys.Error().c_str());
      ++failures;
      return;
    }
    // Period 0 is left out here: a repeat of 0 is a one-shot in libuv.
    for (std::uint16_t p : MakePeriods(kind, n, Seed(n, s, kind), 1)) sys.Schedule(p);
    sys.MakeDue();
    std::size_t got;
    KB_TOGGLE();
    got = sys.Drain();
    KB_TOGGLE();
    if (got != n) {
      std::fprintf(stderr, "%s: n=%zu: %zu deliveries\n", sys.Name(), n, got);
      ++failures;
    }
    total += got;
    sys.Close();
  }
  Dump(std::string("w2;") + sys.Name() + ";delivery;" + PeriodsName(kind) + ";" +
       std::to_string(n) + ";" + std::to_string(total));
}

// One turn when one timer is due: n timers of periods of 1000 ms or more,
// the one due first made due, then one turn of the loop, which delivers it
// and re-arms (for KORVAN: its re-queue and the timer for the next head).
// One such turn is made unmeasured first, so that what a facility sets up at
// its first delivery (the host's list of a burst's deliveries) is left out.
void Turn(TimerSystem& sys, std::size_t n, unsigned samples) {
  std::size_t total = 0;
  KB_ZERO();
  for (unsigned s = 0; s < samples; ++s) {
    if (!sys.Open(n)) {
      std::fprintf(stderr, "%s: %s\n", sys.Name(), sys.Error().c_str());
      ++failures;
      return;
    }
    for (std::uint16_t p : MakePeriods(Periods::Uniform, n, Seed(n, s, Periods::Uniform), 1000))
      sys.Schedule(p);
    if (!sys.MakeHeadDue() || sys.Turn() != 1 || !sys.MakeHeadDue()) {
      sys.Close();
      return;
    }
    std::size_t got;
    KB_TOGGLE();
    got = sys.Turn();
    KB_TOGGLE();
    if (got != 1) {
      std::fprintf(stderr, "%s: n=%zu: a turn made %zu deliveries\n", sys.Name(), n, got);
      ++failures;
    }
    total += got;
    sys.Close();
  }
  Dump(std::string("w6;") + sys.Name() + ";turn;uniform;" + std::to_string(n) + ";" +
       std::to_string(total));
}

// What a long-running program pays: the facility opened once, kResident
// timers kept, then schedule-and-delete cycles of one more timer without
// closing it (for KORVAN: without reloading the module, so its heap keeps
// every record it ever made). The cycles after each checkpoint are measured;
// the label's n is the number of cycles made before them.
constexpr std::size_t kResident = 10;

void SteadyState(TimerSystem& sys, const std::vector<std::size_t>& checkpoints, unsigned window) {
  if (!sys.Open(kResident + 1)) {
    std::fprintf(stderr, "%s: %s\n", sys.Name(), sys.Error().c_str());
    ++failures;
    return;
  }
  const std::vector<std::uint16_t> periods =
      MakePeriods(Periods::Uniform, kResident + 1, Seed(kResident, 0, Periods::Uniform), 0);
  for (std::size_t i = 0; i < kResident; ++i) sys.Schedule(periods[i]);
  std::size_t made = 0;
  auto cycle = [&](bool measure, int which) {
    long id;
    bool ok;
    if (measure && which == 0) KB_TOGGLE();
    id = sys.Schedule(periods[kResident]);
    if (measure && which == 0) KB_TOGGLE();
    if (measure && which == 1) KB_TOGGLE();
    ok = sys.Delete(id);
    if (measure && which == 1) KB_TOGGLE();
    ++made;
    if (id < 0 || !ok) {
      std::fprintf(stderr, "%s: cycle %zu: schedule %s, delete %s\n", sys.Name(), made,
                   id < 0 ? "refused" : "ok", ok ? "ok" : "refused");
      ++failures;
    }
  };
  for (std::size_t before : checkpoints) {
    while (made < before) cycle(false, 0);
    // The window is measured twice over: its schedules, then (the next
    // window) its deletes, so that each dump holds one operation.
    for (int which = 0; which < 2; ++which) {
      KB_ZERO();
      for (unsigned k = 0; k < window; ++k) cycle(true, which);
      Dump(std::string("w3;") + sys.Name() + (which == 0 ? ";schedule" : ";delete") + ";steady;" +
           std::to_string(before) + ";" + std::to_string(window));
    }
  }
  sys.Close();
}

// The price of one LocalLock/LocalUnlock pair as the library pays it: the
// delete of a handle that was deleted before walks the whole queue (one
// pair per entry) and finds nothing. Measured on queues of kWalkShort and
// kWalkLong entries; the difference per entry, less the library's own code,
// is the host's price of a pair (bench/report.py).
constexpr std::size_t kWalkShort = 10;
constexpr std::size_t kWalkLong = 110;

void QueueWalk(TimerSystem& sys, unsigned samples) {
  for (std::size_t n : {kWalkShort, kWalkLong}) {
    if (!sys.Open(n + 1)) return;
    for (std::size_t i = 0; i < n; ++i) sys.Schedule(kEqualPeriod);
    const long gone = sys.Schedule(kEqualPeriod);
    sys.Delete(gone);
    KB_ZERO();
    for (unsigned k = 0; k < samples; ++k) {
      bool found;
      KB_TOGGLE();
      found = sys.Delete(gone);
      KB_TOGGLE();
      if (found) ++failures;
    }
    Dump(std::string("w4;") + sys.Name() + ";walk;equal;" + std::to_string(n) + ";" +
         std::to_string(samples));
    sys.Close();
  }
}

// The price of one LocalLock/LocalUnlock pair as a module pays it: the
// module KBPAIR (bench/pair), built as KORVAN is, makes `steps` steps of a
// queue walk on one block (lock, read of the link, unlock) through its own
// instance stub, then the same loop with no pair, each for `steps` and twice
// as many steps; the difference of the differences per step is the figure,
// free of the calls' own cost (bench/report.py).
void LockPair(unsigned steps) {
  using StepsProc = korvan::DWORD (*)(korvan::WORD);
  korvan::host::Reset();
  const korvan::host::HMODULE hModule = korvan::host::LoadModule("KBPAIR");
  if (hModule == 0) {
    std::fprintf(stderr, "cannot load KBPAIR: %s\n", korvan::host::LastError().c_str());
    ++failures;
    return;
  }
  const auto pairs =
      reinterpret_cast<StepsProc>(korvan::host::GetProcAddress(hModule, "PAIRSTEPS"));
  const auto plain =
      reinterpret_cast<StepsProc>(korvan::host::GetProcAddress(hModule, "PLAINSTEPS"));
  if (pairs == nullptr || plain == nullptr) {
    ++failures;
  } else {
    for (const unsigned n : {steps, 2 * steps}) {
      const auto wSteps = static_cast<korvan::WORD>(n);
      for (const char* shape : {"stub", "loop"}) {
        const StepsProc proc = shape[0] == 's' ? pairs : plain;
        korvan::DWORD dwSum;
        KB_ZERO();
        KB_TOGGLE();
        dwSum = proc(wSteps);
        KB_TOGGLE();
        Dump(std::string("w5;korvan;") + shape + ";equal;" + std::to_string(n) + ";" +
             std::to_string(n));
        if (shape[0] == 's' && dwSum != wSteps) ++failures;
      }
    }
    if (korvan::host::HeapErrors() != 0) ++failures;
  }
  korvan::host::FreeModule(hModule);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned samples = 16;
  bool quick = false;
  bool steadyOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      samples = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--steady-only") == 0) {
      steadyOnly = true;
    } else {
      std::fprintf(stderr, "usage: korvan-bench-count [--samples K] [--quick] [--steady-only]\n");
      return 2;
    }
  }
  if (samples == 0) samples = 1;
  if (quick) samples = 1;

  auto systems = MakeAll();
  // The capacity takes a while to find under valgrind; --quick skips it.
  const std::size_t capacity = quick ? 100 : KorvanCapacity();
  if (capacity == 0) {
    std::fprintf(stderr, "korvan-bench-count: KORVAN cannot be loaded\n");
    return 1;
  }
  if (!quick) std::printf("capacity %zu\n", capacity);
  for (auto& sys : systems) {
    std::printf("bytes %s %.1f %s\n", sys->Name(), sys->BytesPerTimer(capacity),
                sys->BytesNote().c_str());
  }
  std::fflush(stdout);

  std::vector<std::size_t> lengths{10, 100, 500, capacity};
  if (quick) lengths = {10, 100};
  if (steadyOnly) lengths.clear();
  for (Periods kind : {Periods::Uniform, Periods::Equal}) {
    for (std::size_t n : lengths) {
      // Long queues take long to fill under valgrind: fewer samples there.
      // A backlog is its own average over n deliveries, so it needs fewer.
      const unsigned fills = n > 500 ? (samples + 7) / 8 : (n == 500 ? (samples + 3) / 4 : samples);
      for (auto& sys : systems) ScheduleAndDelete(*sys, kind, n, fills);
      const unsigned backlogs = n >= 500 ? 1 : (samples + 3) / 4;
      for (auto& sys : systems) Delivery(*sys, kind, n, backlogs);
    }
  }
  for (auto& sys : systems) Turn(*sys, 10, samples);
  // The re-queue walk at the lengths the report shows it: equal periods, so
  // every delivery's re-queue walks the whole queue.
  if (!quick && !steadyOnly) {
    for (std::size_t n : {std::size_t{1000}, std::size_t{2000}}) {
      if (n > capacity) continue;
      for (auto& sys : systems) Delivery(*sys, Periods::Equal, n, 1);
    }
  }
  // Checkpoints as far as the heap holds: kResident records, the cycles and
  // the two measured windows of each checkpoint.
  const unsigned window = quick ? 2 : 16;
  std::vector<std::size_t> checkpoints{10, 100, 500, 1000, 2000};
  if (quick) checkpoints = {10, 100};
  const std::size_t most =
      capacity > kResident + 2 * window ? capacity - kResident - 2 * window : 0;
  for (std::size_t& c : checkpoints) c = std::min(c, most);
  for (auto& sys : systems) SteadyState(*sys, checkpoints, window);
  // What a client that links the import library pays, at n = 10.
  {
    auto byName = MakeKorvanImport();
    ScheduleAndDelete(*byName, Periods::Uniform, 10, samples);
    SteadyState(*byName, checkpoints, window);
  }
  QueueWalk(*systems.front(), window);
  LockPair(1000);
  if (failures) std::fprintf(stderr, "korvan-bench-count: %d failures\n", failures);
  return failures ? 1 : 0;
}
