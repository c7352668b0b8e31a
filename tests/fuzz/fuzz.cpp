// libFuzzer entry: the bytes become a call sequence (the same operations as
// the random tests) run on the library side by side with the model; any
// difference from the model or a broken invariant aborts with the sequence
// and its shortest failing prefix.
//
// Loading the module costs about as much as running a short sequence, so one
// load serves many inputs: after each input the queue is emptied through the
// library's own DeleteScheduledMessage and the armed timer let expire (both
// checked against the model like any other step), and the next input starts
// on that library with the tick counter moved on, with no loop running, to
// the input's own start tick. Its records are never freed, so the heap keeps
// the dead records of the inputs before it; the module is loaded afresh every
// kInputsPerLoad inputs, when the heap has kMaxDeadRecords dead records, and
// whenever an input asks for another timer resolution than the host's.
#include <cstdio>
#include <cstdlib>

#include "tests/robustness/gen.h"

using namespace korvan;
using namespace korvan::robust;

namespace {

// At most this many operations per input.
constexpr std::size_t kMaxOps = 48;
// A run of the loop longer than this becomes time passing with no loop, then
// this much of the loop. An input's time goes almost all into the loop's
// deliveries: a longer loop brings more of the same deliveries, while the
// time passing reaches the same overdue and clamped states. A schedule of
// period 0 gets two deliveries a tick, so 40 ms of loop hold some 80 of
// them.
constexpr std::uint32_t kMaxLoopMs = 40;  // L
// A fresh load after this many inputs on one load.
constexpr unsigned kInputsPerLoad = 500;
// A fresh load once the heap holds this many records of earlier inputs. The
// heap audit after every step scans every block, dead ones too, so a step
// costs more with each; far below this the heap is never full for a
// sequence of kMaxOps operations, so a failed schedule is an injected fault,
// not a full heap.
constexpr std::size_t kMaxDeadRecords = 48;

Session& TheSession() {
  static Session* session = new Session;  // lives as long as the process
  return *session;
}

unsigned gInputsOnLoad = 0;

// Whether the input can run on the library as the previous input left it,
// and if so moves the tick counter on to the input's start tick.
bool ReuseFor(Session& s, const Config& cfg) {
  if (!s.Loaded() || gInputsOnLoad >= kInputsPerLoad ||
      host::GetOptions().resolution != cfg.resolution)
    return false;
  if (host::AuditHeap(s.DataSegment()).blocks >= kMaxDeadRecords) return false;
  host::Busy(static_cast<DWORD>(cfg.startTick - GetCurrentTime()));
  return true;
}

[[noreturn]] void Fail(Session& s, const Sequence& seq, bool reused, const std::string& why,
                       std::size_t step) {
  if (reused)
    std::fprintf(stderr,
                 "fuzz input diverges on a library that ran %u inputs before it, at operation "
                 "%zu: %s\n%s",
                 gInputsOnLoad - 1, step, why.c_str(), Listing(seq, step + 1).c_str());
  const std::string fresh = CheckSequence(s, seq, 0, "fuzz input");
  if (!fresh.empty())
    std::fprintf(stderr, "%s", fresh.c_str());
  else if (reused)
    std::fprintf(stderr,
                 "on a freshly loaded library the sequence passes: the difference needs the "
                 "records the earlier inputs left in the heap\n");
  else
    std::fprintf(stderr, "fuzz input: %s\n%s", why.c_str(), Listing(seq, seq.ops.size()).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session& s = TheSession();
  const Sequence seq = FromBytes(data, size, kMaxOps, kMaxLoopMs);
  const bool reused = ReuseFor(s, seq.cfg);
  gInputsOnLoad = reused ? gInputsOnLoad + 1 : 1;
  std::size_t step = 0;
  std::string r = reused ? s.RunSettled(seq, &step) : s.Run(seq, seq.ops.size(), &step);
  if (r.empty()) {
    // Left empty for the next input; a step of this one if it fails.
    step = seq.ops.size();
    r = s.Settle();
    if (!r.empty()) r = "emptying the queue after the sequence: " + r;
  }
  if (!r.empty()) Fail(s, seq, reused, r, step);
  return 0;
}
