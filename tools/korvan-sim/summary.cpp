// summary.cpp - per schedule: deliveries, intervals and lateness.
#include <algorithm>
#include <cinttypes>
#include <string>

#include "record.h"

namespace korvan::sim {

// Turns a finished run record into a plain-text table, one row per schedule instance, under a line
// that names the scenario and how it was run. WriteSummary drives it: for each instance it takes
// the timing figures and the words for how the schedule ended, then formats both. The record is
// only read, and RunText also supplies the subtitle of the timeline picture.
struct Stats {
  std::size_t n = 0;
  double meanInterval = 0;
  Millis maxInterval = 0;
  double meanLate = 0;
  long long maxLate = 0;
};

// Intervals run from each delivery to the next, the first from the
// schedule call; lateness is how much longer than the period each took.
static Stats Measure(const Instance& in) {
  Stats s;
  s.n = in.deliveries.size();
  if (s.n == 0) return s;
  Millis prev = in.created;
  double sumI = 0, sumL = 0;
  bool first = true;
  for (Millis t : in.deliveries) {
    Millis interval = t - prev;
    long long late = static_cast<long long>(interval) - static_cast<long long>(in.delay);
    sumI += static_cast<double>(interval);
    sumL += static_cast<double>(late);
    s.maxInterval = std::max(s.maxInterval, interval);
    // With creation at 0, a period of 100 and deliveries at 100 and 250, the intervals are 100 and
    // 150 and the lateness 0 and 50, so the means are 125 and 25. The first value is taken as it
    // is, because starting from 0 would hide a negative maximum when each delivery came early.
    s.maxLate = first ? late : std::max(s.maxLate, late);
    first = false;
    prev = t;
  }
  s.meanInterval = sumI / static_cast<double>(s.n);
  s.meanLate = sumL / static_cast<double>(s.n);
  return s;
}

std::string EndText(const Instance& in) {
  // Tested first, so a failed call is reported as such whatever the other fields hold.
  if (in.handle == 0) return "ScheduleMessage returned 0";
  if (in.deleted) {
    return "deleted at " + std::to_string(*in.deleted) +
           (in.deletedInDelivery ? " in a delivery" : "");
  }
  return "running";
}

std::string RunText(const RunRecord& rec) {
  std::string text =
      std::to_string(rec.end) + " ms in " + (rec.realTime ? "real" : "virtual") + " time ";
  if (rec.host == Host::Windows) return text + "on Windows (KORVAN.DLL), due on whole milliseconds";
  return text + "on the emulated host, resolution " + std::to_string(rec.resolution);
}

void WriteSummary(const RunRecord& rec, std::FILE* out) {
  std::fprintf(out, "korvan-sim: %s, %s\n", rec.scenario->file.c_str(), RunText(rec).c_str());
  if (rec.instances.empty()) {
    std::fprintf(out, "  no schedules\n");
    return;
  }
  std::fprintf(out, "  %-10s %-10s %6s %4s %6s %17s %17s  %s\n", "schedule", "window", "period",
               "by", "count", "interval mean/max", "late mean/max", "end");
  for (const Instance& in : rec.instances) {
    const std::string end = EndText(in);
    Stats s = Measure(in);
    char interval[64] = "-", late[64] = "-";
    // Without deliveries the dashes stay, so zeros are not mistaken for measured values.
    if (s.n > 0) {
      std::snprintf(interval, sizeof interval, "%.1f/%" PRIu64, s.meanInterval, s.maxInterval);
      std::snprintf(late, sizeof late, "%+.1f/%+lld", s.meanLate, s.maxLate);
    }
    std::fprintf(out, "  %-10s %-10s %6u %4s %6zu %17s %17s  %s\n", in.label.c_str(),
                 in.window.c_str(), static_cast<unsigned>(in.delay),
                 (in.flags & 1) ? "post" : "send", s.n, interval, late, end.c_str());
  }
  if (rec.unmatched > 0) {
    std::fprintf(out, "  %zu deliveries that no schedule accounts for\n", rec.unmatched);
  }
}

}  // namespace korvan::sim
