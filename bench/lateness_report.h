// lateness_report.h - the CSV that bench/report.py reads from a lateness
// run, and the percentile that the program under Wine uses too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace korvan::bench {

// The q-quantile (nearest rank) of sorted nanoseconds, in microseconds.
inline double Percentile(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

inline void PrintLatenessHeader() {
  std::printf(
      "system,n,period_ms,runs,samples,min_us,p50_us,p99_us,max_us,steady_p50_us,steady_p99_us,"
      "asked,delivered,cpu_us_per_delivery,round\n");
}

// One row: every delivery's lateness, and those after each timer's first;
// the deliveries asked and made, and the CPU time they took in all. `round`
// is the round's number, or -1 for the rounds pooled ("all").
inline void PrintLatenessRow(const char* name, std::size_t n, unsigned period, unsigned rounds,
                             std::vector<std::int64_t>& samples, std::vector<std::int64_t>& later,
                             std::uint64_t asked, std::uint64_t delivered, std::int64_t cpuNs,
                             int round = -1) {
  std::sort(samples.begin(), samples.end());
  std::sort(later.begin(), later.end());
  char label[16] = "all";
  if (round >= 0) std::snprintf(label, sizeof label, "%d", round);
  std::printf(
      "%s,%zu,%u,%u,%zu,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%llu,%llu,%.2f,%s\n", name, n, period, rounds,
      samples.size(), Percentile(samples, 0.0), Percentile(samples, 0.5), Percentile(samples, 0.99),
      Percentile(samples, 1.0), Percentile(later, 0.5), Percentile(later, 0.99),
      static_cast<unsigned long long>(asked), static_cast<unsigned long long>(delivered),
      delivered ? static_cast<double>(cpuNs) / 1e3 / static_cast<double>(delivered) : 0.0, label);
}

}  // namespace korvan::bench
