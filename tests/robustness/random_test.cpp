// Random call sequences from fixed seeds, each on a freshly loaded library,
// compared with the model after every operation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/robustness/gen.h"

#ifndef KORVAN_ROBUST_SCALE
// Divides the default number of seeds; a build can define a larger value for a shorter run.
#define KORVAN_ROBUST_SCALE 1
#endif

namespace korvan::robust {
namespace {

// The environment variable gives the total for all blocks and is not divided by the scale. Text
// that is not a number reads as 0, which runs no seeds.
std::uint64_t SeedCount(std::uint64_t normal) {
  if (const char* e = std::getenv("KORVAN_ROBUST_SEEDS")) return std::strtoull(e, nullptr, 10);
  return normal / KORVAN_ROBUST_SCALE;
}

// Seeds in blocks, so that a failure names its block and ctest can run the
// blocks side by side.
class RandomSequences : public ::testing::TestWithParam<int> {};

TEST_P(RandomSequences, AgreeWithTheModel) {
  // The divisor has to match the number of blocks instantiated below. By default each block runs
  // 4000 / 8 = 500 seeds; a remainder is dropped.
  const std::uint64_t perBlock = SeedCount(4000) / 8;
  // Blocks start 1000003 apart, at 1, 1000004 and so on, so they share no seeds while a block runs
  // no more than that many.
  const std::uint64_t first = static_cast<std::uint64_t>(GetParam()) * 1'000'003ull + 1;
  Session s;
  int failures = 0;
  std::uint64_t ops = 0;
  for (std::uint64_t seed = first; seed < first + perBlock && failures < 3; ++seed) {
    const Sequence seq = RandomSequence(seed);
    ops += seq.ops.size();
    char what[96];
    std::snprintf(what, sizeof what, "seed %llu (korvan-soak --seed %llu --count 1)",
                  static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    // Re-armed for each seed, so the 120 seconds cover one sequence and the text names the one
    // that hangs.
    ArmWatchdog(120, what);
    const std::string r = CheckSequence(s, seq, seed);
    if (!r.empty()) {
      ++failures;
      ADD_FAILURE() << r << "  reproduce: korvan-soak --seed " << seed << " --count 1\n";
    }
  }
  // Left armed, it could end the process during a later test.
  ArmWatchdog(0, "");
  const auto& st = s.model().stats;
  std::printf(
      "seeds %llu..%llu: %llu operations, %llu deliveries; callbacks skipped during a delivery "
      "%llu, "
      "with the head not due %llu, with the queue empty %llu; SetTimer failed %llu, "
      "ScheduleMessage "
      "failed %llu; deliveries to no window %llu\n",
      static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + perBlock - 1),
      static_cast<unsigned long long>(ops), static_cast<unsigned long long>(s.Deliveries()),
      static_cast<unsigned long long>(st.skippedCallbacks),
      static_cast<unsigned long long>(st.idleCallbacks),
      static_cast<unsigned long long>(st.emptyCallbacks),
      static_cast<unsigned long long>(st.failedSetTimer),
      static_cast<unsigned long long>(st.failedSchedule),
      static_cast<unsigned long long>(st.lostDeliveries));
}

// Range leaves out its end, so the parameters are 0 to 7.
INSTANTIATE_TEST_SUITE_P(Blocks, RandomSequences, ::testing::Range(0, 8));

}  // namespace
}  // namespace korvan::robust
