// burst_list.h - the emulated host's list for the burst tracker
// (platform/burst.h): the deliveries of the present burst, cleared by count,
// so that a burst reuses what the ones before it grew.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/burst.h"

namespace korvan::host {

#pragma GCC visibility push(hidden)

class BurstList {
 public:
  const BurstDelivery* begin() const { return items_.data(); }
  const BurstDelivery* end() const { return items_.data() + count_; }
  void clear() { count_ = 0; }
  void release() {
    items_ = {};
    count_ = 0;
  }
  bool push_back(const BurstDelivery& d) {
    if (count_ == items_.size()) [[unlikely]]
      Grow();
    items_[count_++] = d;
    return true;
  }

 private:
  [[gnu::noinline, gnu::cold]] void Grow() {
    items_.resize(std::max<std::size_t>(16, 2 * items_.size()));
  }

  std::vector<BurstDelivery> items_;
  std::size_t count_ = 0;
};

using Burst = BurstTracker<BurstList>;

#pragma GCC visibility pop

}  // namespace korvan::host
