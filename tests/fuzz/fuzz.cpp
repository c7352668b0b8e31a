// libFuzzer entry: the bytes become a call sequence (the same operations as
// the random tests) run on a freshly loaded library; any difference from the
// model or a broken invariant aborts with the sequence and its shortest
// failing prefix.
#include <cstdio>
#include <cstdlib>

#include "tests/robustness/gen.h"

using namespace korvan::robust;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Session* session = new Session;  // lives as long as the process
  const Sequence seq = FromBytes(data, size, 48);
  std::size_t step = 0;
  if (session->Run(seq, seq.ops.size(), &step).empty()) return 0;
  std::fprintf(stderr, "%s", CheckSequence(*session, seq, 0, "fuzz input").c_str());
  std::abort();
}
