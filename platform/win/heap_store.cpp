// heap_store.cpp - the retail heap's store on Windows: address space
// reserved for the whole store, pages committed as the heap grows. Pages the
// system commits read as zero and take memory only once touched, so the
// 256 KiB table and the arena cost at load only what the heap writes.
#include "platform/heap_store.h"

#include <windows.h>

namespace korvan {

void* ReserveHeapStore(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool CommitHeapStore(void* store, std::size_t bytes) {
  // Committing pages that already are leaves them and their contents as
  // they are.
  return VirtualAlloc(store, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void ReleaseHeapStore(void* store) { VirtualFree(store, 0, MEM_RELEASE); }

}  // namespace korvan
