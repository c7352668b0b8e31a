// pair.h - the exports of the benchmark module KBPAIR (pair.def).
#pragma once

#include "platform/platform.h"

extern "C" {
korvan::INT16 LibEntry(korvan::HINSTANCE hInstance, korvan::WORD wDataSeg, korvan::WORD wHeapSize,
                       korvan::LPSTR lpCmdLine);
korvan::INT16 WEP(korvan::INT16 nParameter);
// wSteps steps of a queue walk on one block: lock it, read its first word
// (the link), unlock it. Returns the sum of the words read.
korvan::DWORD PairSteps(korvan::WORD wSteps);
// The same loop with the word read from the module's data, no lock.
korvan::DWORD PlainSteps(korvan::WORD wSteps);
}
