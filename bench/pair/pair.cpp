// pair.cpp - the benchmark module KBPAIR: the step of a queue walk, lock,
// read of the link, unlock, made by a module through its own instance stub
// and built as KORVAN is (with the retail heap, link-time optimisation
// inlines the pair here just as in KORVAN's walks). korvan-bench-count counts
// PairSteps less PlainSteps per step: the price of one pair.
#include "bench/pair/pair.h"

using namespace korvan;

namespace {

// Read through volatiles, and each step ends with an empty asm that clobbers
// memory, so that nothing is carried from one step to the next.
volatile HLOCAL vhBlock = 0;
volatile WORD vwLink = 0;

}  // namespace

extern "C" INT16 LibEntry(HINSTANCE, WORD wDataSeg, WORD wHeapSize, LPSTR) {
  if (!LocalInit(wDataSeg, 0, wHeapSize)) return 0;
  const HLOCAL hBlock = LocalAlloc(LMEM_MOVEABLE, 20);
  if (hBlock == 0) return 0;
  *static_cast<WORD*>(LocalLock(hBlock)) = 1;
  LocalUnlock(hBlock);
  vhBlock = hBlock;
  return 1;
}

extern "C" INT16 WEP(INT16) { return 1; }

extern "C" DWORD PairSteps(WORD wSteps) {
  DWORD dwSum = 0;
  for (WORD k = 0; k < wSteps; ++k) {
    const HLOCAL h = vhBlock;
    dwSum += *static_cast<const WORD*>(LocalLock(h));
    LocalUnlock(h);
    asm volatile("" : : : "memory");
  }
  return dwSum;
}

extern "C" DWORD PlainSteps(WORD wSteps) {
  DWORD dwSum = 0;
  for (WORD k = 0; k < wSteps; ++k) {
    const HLOCAL h = vhBlock;
    asm volatile("" : : "r"(h));
    dwSum += vwLink;
    asm volatile("" : : : "memory");
  }
  return dwSum;
}
