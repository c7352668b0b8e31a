// A growable list of plain records on the process heap, for the host's tables
// inside KORVAN.DLL, which links none of the C++ run-time (no std::vector and
// its exceptions). A list owns its block but has no destructor: it is itself
// a plain record, copied by value when the table holding it moves, and
// release() gives its memory back. Growth that fails leaves the list as it
// was and says so. Taking the front moves nothing: the list starts further
// on, and its items move back to the block's start only when that frees at
// least as many slots as it moves.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvan::win {

template <class T>
class HeapList {
  static_assert(std::is_trivially_copyable_v<T>, "records are moved as bytes");

 public:
  T* begin() { return items_ + start_; }
  T* end() { return begin() + count_; }
  const T* begin() const { return items_ + start_; }
  const T* end() const { return begin() + count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& front() { return *begin(); }
  T& back() { return begin()[count_ - 1]; }

  // False, with nothing changed, when the heap has no room for it.
  [[nodiscard]] bool push_back(const T& item) {
    if (start_ + count_ == capacity_ && !MakeRoom()) return false;
    std::memcpy(static_cast<void*>(end()), &item, sizeof(T));
    ++count_;
    return true;
  }
  void pop_front() {
    --count_;
    start_ = count_ == 0 ? 0 : start_ + 1;
  }
  void erase(T* item) {
    std::memmove(static_cast<void*>(item), item + 1,
                 static_cast<std::size_t>(end() - (item + 1)) * sizeof(T));
    --count_;
  }
  template <class Pred>
  void erase_if(Pred pred) {
    std::size_t kept = 0;
    for (std::size_t i = start_; i < start_ + count_; ++i)
      if (!pred(items_[i]))
        std::memmove(static_cast<void*>(items_ + kept++), items_ + i, sizeof(T));
    start_ = 0;
    count_ = kept;
  }
  void clear() { start_ = count_ = 0; }
  void release() {
    if (items_ != nullptr) HeapFree(GetProcessHeap(), 0, items_);
    items_ = nullptr;
    start_ = count_ = capacity_ = 0;
  }

 private:
  bool MakeRoom() {
    if (start_ < count_ || start_ == 0) return Grow();
    std::memmove(static_cast<void*>(items_), items_ + start_, count_ * sizeof(T));
    start_ = 0;
    return true;
  }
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
  std::size_t start_ = 0;  // taken from the front: slots before the first item
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

// A set of 16-bit keys on the process heap, a bit each: testing, adding and
// removing a key cost the same however many it holds. The block grows to
// the highest key added (at most 8 KiB); like a list, it is a plain record
// and release() gives its memory back.
class HeapBits {
 public:
  bool contains(std::uint16_t key) const {
    const std::size_t word = key / 32u;
    return word < words_ && (bits_[word] >> (key % 32u) & 1u) != 0;
  }
  // False, with nothing changed, when the heap has no room for it.
  [[nodiscard]] bool insert(std::uint16_t key) {
    const std::size_t word = key / 32u;
    if (word >= words_ && !Grow(word + 1)) return false;
    bits_[word] |= 1u << (key % 32u);
    return true;
  }
  void erase(std::uint16_t key) {
    const std::size_t word = key / 32u;
    if (word < words_) bits_[word] &= ~(1u << (key % 32u));
  }
  void clear() {
    if (bits_ != nullptr) std::memset(bits_, 0, words_ * sizeof(std::uint32_t));
  }
  void release() {
    if (bits_ != nullptr) HeapFree(GetProcessHeap(), 0, bits_);
    bits_ = nullptr;
    words_ = 0;
  }

 private:
  static constexpr std::size_t kMaxWords = 65536 / 32;
  bool Grow(std::size_t needed) {
    std::size_t words = words_ < 8 ? 8 : words_ * 2;
    if (words < needed) words = needed;
    if (words > kMaxWords) words = kMaxWords;
    void* grown =
        bits_ == nullptr
            ? HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, words * sizeof(std::uint32_t))
            : HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bits_, words * sizeof(std::uint32_t));
    if (grown == nullptr) return false;
    bits_ = static_cast<std::uint32_t*>(grown);
    words_ = words;
    return true;
  }

  std::uint32_t* bits_ = nullptr;
  std::size_t words_ = 0;
};

}  // namespace korvan::win
