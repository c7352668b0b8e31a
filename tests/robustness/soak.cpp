// korvan-soak: random call sequences against the model for as long as asked.
//   korvan-soak [--seconds N] [--seed S] [--count C] [--length L] [--list]
// Runs seeds S, S+1, ... until N seconds have passed or C sequences ran,
// printing a progress line every second. A divergence prints the seed and
// the shortest failing prefix and exits 1. --list prints the sequence of
// seed S and exits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/robustness/gen.h"

using namespace korvan::robust;

int main(int argc, char** argv) {
  double seconds = 60;
  std::uint64_t seed = 1, count = ~0ull;
  std::size_t length = 0;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (!std::strcmp(argv[i], "--seconds") && more)
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--seed") && more)
      seed = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--count") && more)
      count = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--length") && more)
      length = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--list"))
      list = true;
    else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--seed S] [--count C] [--length L] [--list]\n",
                   argv[0]);
      return 2;
    }
  }
  if (list) {
    std::printf("%s", Listing(RandomSequence(seed, length), ~std::size_t{0}).c_str());
    return 0;
  }
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto last = t0;
  Session s;
  std::uint64_t done = 0, ops = 0;
  for (std::uint64_t k = seed; done < count; ++k) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (elapsed >= seconds) break;
    const Sequence seq = RandomSequence(k, length);
    char what[96];
    std::snprintf(what, sizeof what, "seed %llu (%s --seed %llu --count 1)",
                  static_cast<unsigned long long>(k), argv[0], static_cast<unsigned long long>(k));
    ArmWatchdog(60, what);
    const std::string r = CheckSequence(s, seq, k);
    if (!r.empty()) {
      std::fprintf(stderr, "\n%s  reproduce: %s --seed %llu --count 1%s\n", r.c_str(), argv[0],
                   static_cast<unsigned long long>(k), length ? " --length ..." : "");
      return 1;
    }
    ++done;
    ops += seq.ops.size();
    if (Clock::now() - last >= std::chrono::seconds(1)) {
      last = Clock::now();
      std::fprintf(
          stderr,
          "\rsoak: %.0f s, seeds %llu..%llu, %llu sequences, %llu operations, %llu deliveries",
          elapsed, static_cast<unsigned long long>(seed), static_cast<unsigned long long>(k),
          static_cast<unsigned long long>(done), static_cast<unsigned long long>(ops),
          static_cast<unsigned long long>(s.Deliveries()));
    }
  }
  std::fprintf(stderr,
               "\nsoak: passed: %llu sequences, %llu operations, %llu deliveries in %.1f s\n",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(ops),
               static_cast<unsigned long long>(s.Deliveries()),
               std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}
