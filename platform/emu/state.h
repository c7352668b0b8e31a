// state.h - links between the files of the emulated host itself.
#pragma once

namespace korvan::host::detail {

// Starts the heaps' part of a new run: error count and allocation count to 0.
void ResetHeapRun();

// The move-every-call setting, for the heap calls (no thread check). Kept
// apart from the options so that every lock can read it cheaply.
extern bool gMoveEveryCall;
inline bool MoveEveryCall() { return gMoveEveryCall; }

}  // namespace korvan::host::detail
