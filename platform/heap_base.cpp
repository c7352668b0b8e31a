// heap_base.cpp - what both heaps share: error reports and the growth step.
#include <algorithm>
#include <cstdio>

#include "platform/heap.h"
#include "platform/hex.h"

// After the project's headers: the system's header defines macros of some of
// the platform's names.
#if defined(_WIN32)
#include <windows.h>
#endif

namespace korvan {

namespace {

// A library module must not write to a stream nobody reads: on Windows the
// report goes to the debugger, and to stderr only when there is a console.
void Report(const std::string& line) {
#if defined(_WIN32)
  ::OutputDebugStringA(line.c_str());
  if (::GetConsoleWindow() == nullptr) return;
#endif
  std::fputs(line.c_str(), stderr);
}

}  // namespace

bool HeapBase::Fail(const char* service, const std::string& what) {
  ++errors_;
  Report("korvan heap " + Hex(label_) + ": " + service + ": " + what + "\n");
  return false;
}

bool HeapBase::ArenaBounds(WORD wStart, WORD wEnd, std::size_t& size, std::size_t& capacity) {
  std::size_t usable = wEnd > wStart ? std::size_t{wEnd} - wStart : 0;
  usable = usable / kAlign * kAlign;
  if (usable < BlockBytes(0)) {
    return Fail("LocalInit", "heap from " + Hex(wStart) + " to " + Hex(wEnd) + " is too small");
  }
  size = usable;
  capacity = (kSegmentBytes - wStart) / kAlign * kAlign;
  return true;
}

std::size_t HeapBase::GrownSize(std::size_t size, std::size_t capacity, std::size_t top,
                                std::size_t need) {
  if (top + need > capacity) return 0;
  // A step of a fraction of the present size keeps the number of steps, and
  // so their cost per allocation, small however far the heap grows.
  const std::size_t step = std::max(kMinGrowStep, size / 4);
  std::size_t want = std::max(size + step, top + need);
  want = (want + kMinGrowStep - 1) / kMinGrowStep * kMinGrowStep;
  return std::min(want, capacity);
}

}  // namespace korvan
