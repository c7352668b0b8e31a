// heap_store.cpp - the retail heap's store on the emulated host: one block of
// zeroed memory from the C library, usable in full from the start (the
// system hands out a large block's pages untouched).
#include "platform/heap_store.h"

#include <cstdlib>

namespace korvan {

void* ReserveHeapStore(std::size_t bytes) { return std::calloc(1, bytes); }

bool CommitHeapStore(void*, std::size_t) { return true; }

void ReleaseHeapStore(void* store) { std::free(store); }

}  // namespace korvan
