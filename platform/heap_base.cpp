// heap_base.cpp - what both heaps share: error reports and the growth step.
#include <algorithm>
#include <cstdio>

#include "platform/heap.h"

// After the project's headers: the system's header defines macros of some of
// the platform's names.
#if defined(_WIN32)
#include <windows.h>
#endif

namespace korvan {

namespace {

// A library module must not write to a stream nobody reads: on Windows the
// report goes to the debugger, and to stderr only when there is a console.
void Report(const char* line) {
#if defined(_WIN32)
  ::OutputDebugStringA(line);
  if (::GetConsoleWindow() == nullptr) return;
#endif
  std::fputs(line, stderr);
}

}  // namespace

bool HeapBase::Fail(const char* service, const char* what) {
  ++errors_;
  char line[256];
  std::snprintf(line, sizeof line, "korvan heap 0x%04X: %s: %s\n", unsigned{label_}, service, what);
  Report(line);
  return false;
}

bool HeapBase::ArenaBounds(WORD wStart, WORD wEnd, std::size_t& size, std::size_t& capacity) {
  std::size_t usable = wEnd > wStart ? std::size_t{wEnd} - wStart : 0;
  usable = usable / kAlign * kAlign;
  if (usable < BlockBytes(0)) {
    char what[64];
    std::snprintf(what, sizeof what, "heap from 0x%04X to 0x%04X is too small", unsigned{wStart},
                  unsigned{wEnd});
    return Fail("LocalInit", what);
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
