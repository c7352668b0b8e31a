// private_bytes.h - what a process has committed for itself, as the Wine
// tests measure it.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

namespace korvan_test {

// The process's private bytes: PrivateUsage, or where that answers 0 (Wine
// 8), the committed private memory summed over the address space, which is
// what PrivateUsage counts. (Wine's PagefileUsage counts only the pages
// touched, so it would miss memory committed and never written.)
inline SIZE_T PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(),
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters) &&
      counters.PrivateUsage != 0)
    return counters.PrivateUsage;
  SIZE_T committed = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const BYTE* p = nullptr; VirtualQuery(p, &region, sizeof region) != 0;
       p = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) committed += region.RegionSize;
  }
  return committed;
}

}  // namespace korvan_test
