// state.h - links between the files of the emulated host itself.
#pragma once

namespace korvan::host::detail {

// Starts the heaps' part of a new run: error count and allocation count to 0,
// and every heap in move-every-call mode or not, as the run's options say.
void ResetHeapRun(bool moveEveryCall);

// Puts every heap that is set up into move-every-call mode, or takes it out.
// A heap set up later takes the mode from the options (Options::moveEveryCall),
// which is where the setting lives; each heap keeps its own copy so that a
// lock costs no lookup.
void SetHeapsMoveEveryCall(bool on);

}  // namespace korvan::host::detail
