// gen.h - random scripts from a seed, scripts from fuzzer bytes, and the
// report of a divergence with its shortest failing prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/robustness/script.h"
#include "tests/robustness/session.h"

namespace korvan::robust {

// A script of about `length` operations (0: a length of its own choosing,
// 10 to 80), the same for the same seed.
Sequence RandomSequence(std::uint64_t seed, std::size_t length = 0);

// A script decoded from arbitrary bytes, with the same choices as
// RandomSequence() taking their numbers from the bytes (zeros once they run
// out); at most maxOps operations. A run of the loop longer than maxLoopMs
// becomes time passing with no loop, then maxLoopMs of the loop.
Sequence FromBytes(const std::uint8_t* data, std::size_t size, std::size_t maxOps = 256,
                   std::uint32_t maxLoopMs = 3000);

// Runs the sequence; on a divergence finds the shortest failing prefix and
// returns a report naming the seed (or what `name` says the number is), the
// prefix and the difference. "" when
// it passes.
std::string CheckSequence(Session& s, const Sequence& seq, std::uint64_t seed,
                          const char* name = "seed");

std::string Listing(const Sequence& seq, std::size_t count);

// A sequence that hangs (a loop in the library's queue, a loop that never
// becomes idle) ends the process after `seconds`, with `what` on stderr.
// Re-arm before every sequence; 0 disarms.
void ArmWatchdog(unsigned seconds, const char* what);

}  // namespace korvan::robust
