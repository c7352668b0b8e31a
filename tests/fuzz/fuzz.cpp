// libFuzzer entry: the bytes become a call sequence (the same operations as
// the random tests) run on a freshly loaded library; any difference from the
// model or a broken invariant aborts with the sequence and its shortest
// failing prefix.
#include <cstdio>
#include <cstdlib>

#include "tests/robustness/gen.h"

using namespace korvan::robust;

namespace {

// At most this many operations per input.
constexpr std::size_t kMaxOps = 48;
// A run of the loop longer than this becomes time passing with no loop, then
// this much of the loop. An input's time goes almost all into the loop's
// deliveries (the module's load and unload are under a fifth of it): a
// longer loop brings more of the same deliveries, while the time passing
// reaches the same overdue and clamped states.
constexpr std::uint32_t kMaxLoopMs = 100;  // L

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Session* session = new Session;  // lives as long as the process
  const Sequence seq = FromBytes(data, size, kMaxOps, kMaxLoopMs);
  std::size_t step = 0;
  if (session->Run(seq, seq.ops.size(), &step).empty()) return 0;
  std::fprintf(stderr, "%s", CheckSequence(*session, seq, 0, "fuzz input").c_str());
  std::abort();
}
