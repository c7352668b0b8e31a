// slots.h - ids for the peers' timers: the lowest free id first, so that
// runs repeat.
#pragma once

#include <cstddef>
#include <vector>

namespace korvan::bench {

// Issues ids from a stack and marks which are live, so that callers can index their own arrays by
// id. Reset comes first and fixes the range; Take then gives 0, 1, 2 and so on, and an id handed
// to Give is the next one taken.
class Slots {
 public:
  void Reset(std::size_t capacity) {
    free_.clear();
    live_.assign(capacity, 0);
    for (std::size_t i = capacity; i-- > 0;) free_.push_back(static_cast<long>(i));
    count_ = 0;
  }
  long Take() {
    if (free_.empty()) return -1;
    long id = free_.back();
    free_.pop_back();
    live_[static_cast<std::size_t>(id)] = 1;
    ++count_;
    return id;
  }
  bool Give(long id) {
    // Refusing an id that is already free keeps it from entering the stack twice.
    if (id < 0 || static_cast<std::size_t>(id) >= live_.size() ||
        !live_[static_cast<std::size_t>(id)])
      return false;
    live_[static_cast<std::size_t>(id)] = 0;
    free_.push_back(id);
    --count_;
    return true;
  }
  bool Live(std::size_t id) const { return live_[id] != 0; }
  std::size_t Size() const { return live_.size(); }
  std::size_t Count() const { return count_; }

 private:
  std::vector<long> free_;
  std::vector<char> live_;
  std::size_t count_ = 0;
};

}  // namespace korvan::bench
