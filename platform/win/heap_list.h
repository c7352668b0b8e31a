// A growable list of plain records on the process heap, for the host's tables
// inside KORVAN.DLL, which links none of the C++ run-time (no std::vector and
// its exceptions). A list owns its block but has no destructor: it is itself
// a plain record, copied by value when the table holding it moves, and
// release() gives its memory back. Growth that fails leaves the list as it
// was and says so.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace korvan::win {

template <class T>
class HeapList {
  static_assert(std::is_trivially_copyable_v<T>, "records are moved as bytes");

 public:
  T* begin() { return items_; }
  T* end() { return items_ + count_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& front() { return items_[0]; }
  T& back() { return items_[count_ - 1]; }

  // False, with nothing changed, when the heap has no room for it.
  [[nodiscard]] bool push_back(const T& item) {
    if (count_ == capacity_ && !Grow()) return false;
    std::memcpy(static_cast<void*>(items_ + count_), &item, sizeof(T));
    ++count_;
    return true;
  }
  void erase(T* item) {
    std::memmove(static_cast<void*>(item), item + 1,
                 static_cast<std::size_t>(end() - (item + 1)) * sizeof(T));
    --count_;
  }
  template <class Pred>
  void erase_if(Pred pred) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i)
      if (!pred(items_[i]))
        std::memmove(static_cast<void*>(items_ + kept++), items_ + i, sizeof(T));
    count_ = kept;
  }
  void clear() { count_ = 0; }
  void release() {
    if (items_ != nullptr) HeapFree(GetProcessHeap(), 0, items_);
    items_ = nullptr;
    count_ = capacity_ = 0;
  }

 private:
  bool Grow() {
    const std::size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
    void* grown = items_ == nullptr
                      ? HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(T))
                      : HeapReAlloc(GetProcessHeap(), 0, items_, capacity * sizeof(T));
    if (grown == nullptr) return false;
    items_ = static_cast<T*>(grown);
    capacity_ = capacity;
    return true;
  }

  T* items_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace korvan::win
