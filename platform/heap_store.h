// heap_store.h - the memory behind the retail heap's table and arena, one
// place for each host's way of getting it: set aside at once for the most
// the heap can grow to, zero-filled, and committed from the bottom up as
// the heap grows. On Windows the pages are reserved and committed with the
// system's virtual memory calls, so nothing is written to them at load and
// only the pages the heap touches take memory.
#pragma once

#include <cstddef>

namespace korvan {

// Sets aside `bytes` of zero-filled memory for a store; nullptr when there is
// none. Only what CommitHeapStore has committed may be touched.
void* ReserveHeapStore(std::size_t bytes);
// Makes the first `bytes` of the store usable; what was never written reads
// as zero. Committing less than is already committed changes nothing. False
// when the system refuses.
bool CommitHeapStore(void* store, std::size_t bytes);
// Gives the whole store back.
void ReleaseHeapStore(void* store);

}  // namespace korvan
