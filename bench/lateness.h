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
  // Every delivery goes to `out`; those after each timer's first also go to
  // `steady` (timers started together come due together the first time).
  Recorder(std::size_t n, unsigned periodMs, std::vector<std::int64_t>& out,
           std::vector<std::int64_t>& steady)
      : last_(n, 0),
        start_(n, 0),
        seen_(n, 0),
        periodNs_(std::int64_t{periodMs} * 1'000'000),
        out_(out),
        steady_(steady) {}
  void Start(std::size_t i) { last_[i] = start_[i] = NowNs(); }
  void Hit(std::size_t i) {
    const std::int64_t t = NowNs();
    if (i >= last_.size()) return;
    const std::int64_t late = t - last_[i] - periodNs_;
    out_.push_back(late);
    if (seen_[i]) steady_.push_back(late);
    seen_[i] = 1;
    last_[i] = t;
    ++delivered_;
  }
  std::size_t Delivered() const { return delivered_; }
  std::int64_t LastStart() const { return start_.empty() ? 0 : start_.back(); }
  // The deliveries asked by endNs: each timer's whole periods since its start.
  std::uint64_t Asked(std::int64_t endNs) const {
    std::uint64_t asked = 0;
    for (std::int64_t s : start_) asked += static_cast<std::uint64_t>((endNs - s) / periodNs_);
    return asked;
  }
  std::int64_t Due(std::size_t i) const { return last_[i] + periodNs_; }

 private:
  std::vector<std::int64_t> last_;
  std::vector<std::int64_t> start_;
  std::vector<char> seen_;
  std::size_t delivered_ = 0;
  std::int64_t periodNs_;
  std::vector<std::int64_t>& out_;
  std::vector<std::int64_t>& steady_;
};

// Each runs n timers of periodMs for durationMs; false with a reason in err.
// KORVAN's deliveries are sent (the window procedure's call is the
// delivery) or posted (the host's loop dispatches them from the queue).
bool RunKorvan(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec,
               std::string& err);
bool RunKorvanPosted(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec,
                     std::string& err);
bool RunMultimap(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec,
                 std::string& err);
bool RunLibuv(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec,
              std::string& err);
bool RunGlib(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec,
             std::string& err);
bool RunTimerfd(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec,
                std::string& err);

}  // namespace korvan::bench
