// lateness.h - one real-time run of one timer facility: n repeating timers
// of one period, each delivery's lateness against its due time on the
// monotonic clock. Due is the timer's start, then its previous delivery,
// plus the period: every facility here measures the next period from the
// delivery (none of them makes up lateness), so that is the time it means.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace korvan::bench {

inline std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

class Recorder {
 public:
  Recorder(std::size_t n, unsigned periodMs, std::vector<std::int64_t>& out)
      : last_(n, 0), periodNs_(std::int64_t{periodMs} * 1'000'000), out_(out) {}
  void Start(std::size_t i) { last_[i] = NowNs(); }
  void Hit(std::size_t i) {
    const std::int64_t t = NowNs();
    if (i >= last_.size()) return;
    out_.push_back(t - last_[i] - periodNs_);
    last_[i] = t;
  }
  std::int64_t Due(std::size_t i) const { return last_[i] + periodNs_; }

 private:
  std::vector<std::int64_t> last_;
  std::int64_t periodNs_;
  std::vector<std::int64_t>& out_;
};

// Each runs n timers of periodMs for durationMs; false with a reason in err.
bool RunKorvan(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec, std::string& err);
bool RunLibuv(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec, std::string& err);
bool RunGlib(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec, std::string& err);
bool RunTimerfd(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec, std::string& err);

}  // namespace korvan::bench
