/*
 * Turns a seed or a string of bytes into a test script, and reduces a script on which library and
 * model disagree to a short report. One set of generator templates serves both sources: the
 * configuration is drawn first, because the ranges of the later draws depend on its windows and
 * resolution, then the operations one by one. A failing script is run again and again through the
 * caller's Session, first to find its shortest failing prefix, then to drop operations from that.
 * A process-wide alarm ends a run that hangs and prints which one it was.
 */
#include "tests/robustness/gen.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace korvan::robust {

namespace {

// Bytes as a source of choices; zeros once they run out.
struct ByteSource {
  const std::uint8_t* p;
  std::size_t n;
  // The first byte taken becomes the highest. A missing byte still shifts: with only 0x12 left,
  // Take(2) gives 0x1200.
  std::uint32_t Take(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = v << 8;
      if (n > 0) {
        v |= *p++;
        --n;
      }
    }
    return v;
  }
  std::uint32_t Below(std::uint32_t m) {
    if (m <= 1) return 0;
    // Reads no more bytes than the range needs, so short inputs still reach many operations. The
    // remainder favours low values a little: for m = 100 a byte of 230 gives 30, and 0 to 55 each
    // have three byte values, the rest two.
    const int bytes = m <= 256 ? 1 : m <= 65536 ? 2 : 4;
    return Take(bytes) % m;
  }
  bool Chance(unsigned percent) { return Below(100) < percent; }
};

// Src needs only Below and Chance. Each draw advances the source, so adding, removing or
// reordering one changes what the same seed or bytes produce from there on.
template <class Src>
Config GenConfig(Src& r) {
  Config c;
  const std::uint32_t p = r.Below(100);
  if (p < 50)
    c.startTick = 0xFFFFFFFFu - r.Below(20000);  // the wrap comes early in the run
  else if (p < 70)
    c.startTick = 0;
  else
    c.startTick = r.Below(0xFFFFFFFFu);
  const std::uint32_t q = r.Below(100);
  c.resolution = q < 60 ? 1u : q < 85 ? 55u : 0u;
  c.windows = 1 + static_cast<int>(r.Below(kMaxWindows));
  return c;
}

// Resolution 0 has a timer of interval 0 fire at the instant it was armed;
// a zero delay, or a nested loop that keeps re-arming for a due head, would
// then never let time move. Those runs are left to resolutions 1 and 55.
template <class Src>
std::uint16_t GenDelay(Src& r, const Config& c) {
  static constexpr std::uint16_t kEdges[] = {0, 1, 2, 54, 55, 56, 65534, 65535};
  const std::uint32_t p = r.Below(100);
  std::uint32_t d;
  if (p < 35)
    d = r.Below(11);
  else if (p < 60)
    d = r.Below(101);
  else if (p < 80)
    d = r.Below(1001);
  else if (p < 92)
    d = r.Below(65536);
  else
    d = kEdges[r.Below(8)];
  if (c.resolution == 0 && d == 0) d = 1;
  return static_cast<std::uint16_t>(d);
}

// A window index equal to c.windows is the first one without a window. With kMaxWindows windows
// there is no such index, and that share of the draws goes to kNeverWindow.
template <class Src>
ScheduleArgs GenSched(Src& r, const Config& c) {
  ScheduleArgs a;
  const std::uint32_t w = r.Below(100);
  if (w < 94)
    a.window = static_cast<std::uint8_t>(r.Below(static_cast<std::uint32_t>(c.windows)));
  else if (w < 97 && c.windows < kMaxWindows)
    a.window = static_cast<std::uint8_t>(c.windows);  // hwnd 0
  else
    a.window = kNeverWindow;
  a.delay = GenDelay(r, c);
  const std::uint32_t f = r.Below(100);
  // Just under half the flags are plain 0 or 1, a quarter fill the low byte, and the rest use all
  // 16 bits.
  a.flags = static_cast<std::uint16_t>(f < 45   ? r.Below(2)
                                       : f < 70 ? r.Below(256)
                                                : r.Below(65536));
  a.salt = static_cast<std::uint16_t>(r.Below(65536));
  return a;
}

template <class Src>
Target GenTarget(Src& r) {
  const std::uint32_t p = r.Below(100);
  Target t;
  if (p < 35)
    t = {TargetKind::Serial, static_cast<std::uint16_t>(r.Below(65536))};
  else if (p < 55)
    t.kind = TargetKind::Newest;
  else if (p < 65)
    t.kind = TargetKind::Oldest;
  else if (p < 75)
    t.kind = TargetKind::LastDeleted;
  else if (p < 85)
    t.kind = TargetKind::Self;
  else if (p < 92)
    t.kind = TargetKind::Zero;
  else
    t = {TargetKind::Bogus, static_cast<std::uint16_t>(r.Below(65536))};
  return t;
}

template <class Src>
std::uint32_t GenAdvance(Src& r) {
  const std::uint32_t p = r.Below(100);
  if (p < 15) return 0;
  if (p < 40) return 1 + r.Below(10);
  if (p < 70) return r.Below(200);
  if (p < 92) return r.Below(3000);
  if (p < 98) return r.Below(20000);
  if (p < 99) return r.Below(70000);
  // One advance in a hundred jumps 65536 or 131072 ms and up to 99 more, so even the longest
  // 16-bit delay runs out within it.
  return 65536u * (1 + r.Below(2)) + r.Below(100);
}

template <class Src>
Op GenOp(Src& r, const Config& c) {
  Op op;
  const std::uint32_t p = r.Below(100);
  if (p < 28) {
    op.kind = OpKind::Schedule;
    op.sched = GenSched(r, c);
  } else if (p < 42) {
    op.kind = OpKind::Delete;
    op.target = GenTarget(r);
  } else if (p < 46) {
    op.kind = OpKind::Query;
  } else if (p < 72) {
    op.kind = OpKind::Advance;
    op.ms = GenAdvance(r);
  } else if (p < 75) {
    op.kind = OpKind::Busy;
    op.ms = r.Below(300);
  } else if (p < 77) {
    op.kind = OpKind::Destroy;
    // Drawn from kMaxWindows, not c.windows, so it can name a window this configuration does not
    // have.
    op.window = static_cast<std::uint8_t>(r.Below(kMaxWindows));
  } else if (p < 92) {
    op.kind = OpKind::Arm;
    op.window = static_cast<std::uint8_t>(r.Below(static_cast<std::uint32_t>(c.windows)));
    const std::uint32_t s = r.Below(100);
    op.shots = static_cast<std::int16_t>(s < 60   ? 1
                                         : s < 85 ? 2 + static_cast<int>(r.Below(3))
                                                  : -1);
    // At resolution 0 only the first four kinds can be drawn, so the two that run a nested loop
    // must stay last in kKinds.
    const std::uint32_t k = r.Below(c.resolution == 0 ? 4 : 6);
    static constexpr ReactKind kKinds[] = {ReactKind::Delete, ReactKind::Schedule,
                                           ReactKind::Query,  ReactKind::Busy,
                                           ReactKind::Loop,   ReactKind::ScheduleLoop};
    op.reaction.kind = kKinds[k];
    switch (op.reaction.kind) {
      case ReactKind::Delete:
        op.reaction.target = GenTarget(r);
        break;
      case ReactKind::Schedule:
        op.reaction.sched = GenSched(r, c);
        break;
      case ReactKind::Busy:
        op.reaction.ms = static_cast<std::uint16_t>(r.Below(100));
        break;
      case ReactKind::Loop:
        op.reaction.ms = static_cast<std::uint16_t>(r.Below(50));
        break;
      case ReactKind::ScheduleLoop:
        op.reaction.sched = GenSched(r, c);
        op.reaction.ms = static_cast<std::uint16_t>(r.Below(50));
        break;
      default:
        break;
    }
    // A schedule made on every delivery can double the queue each period,
    // and a procedure that always takes longer than the periods keeps the
    // loop busy for ever: those react a few times only.
    const ReactKind k2 = op.reaction.kind;
    if (op.shots < 0 && k2 != ReactKind::Delete && k2 != ReactKind::Query) op.shots = 4;
  } else if (p < 96) {
    op.kind = OpKind::FailAlloc;
    op.on = r.Chance(50);
  } else {
    op.kind = OpKind::FailTimer;
    op.ms = r.Below(50);
  }
  return op;
}

}  // namespace

// The same seed and length give the same script. Length 0 draws one of 10 to 80; that extra draw
// shifts the source, so passing the drawn length explicitly gives other operations.
Sequence RandomSequence(std::uint64_t seed, std::size_t length) {
  Rng r(seed);
  Sequence s;
  s.cfg = GenConfig(r);
  const std::size_t n = length ? length : 10 + r.Below(71);
  s.ops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.ops.push_back(GenOp(r, s.cfg));
  return s;
}

Sequence FromBytes(const std::uint8_t* data, std::size_t size, std::size_t maxOps,
                   std::uint32_t maxLoopMs) {
  ByteSource src{data, size};
  Sequence s;
  s.cfg = GenConfig(src);
  // Ends because each operation takes at least one byte. One begun on the last bytes is completed
  // with zeros.
  while (src.n > 0 && s.ops.size() < maxOps) {
    Op op = GenOp(src, s.cfg);
    // A long run of the loop with short periods costs a delivery every
    // millisecond; here the time mostly passes with no loop running, which
    // reaches the same overdue and clamped states in a fraction of the time.
    if (op.kind == OpKind::Advance && op.ms > maxLoopMs) {
      Op busy;
      busy.kind = OpKind::Busy;
      // The total time is kept: an advance of 5000 with maxLoopMs 1000 becomes Busy 4000, then
      // Advance 1000.
      busy.ms = op.ms - maxLoopMs;
      s.ops.push_back(busy);
      op.ms = maxLoopMs;
    }
    s.ops.push_back(op);
  }
  return s;
}

std::string Listing(const Sequence& seq, std::size_t count) {
  std::string out = "  config: " + Describe(seq.cfg) + "\n";
  for (std::size_t i = 0; i < count && i < seq.ops.size(); ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "  %3zu: ", i);
    out += num + Describe(seq.ops[i]) + "\n";
  }
  return out;
}

// Returns an empty string when the sequence agrees with the model, otherwise the whole report.
// Each trial is a new Run on s, so whatever s held before is replaced.
std::string CheckSequence(Session& s, const Sequence& seq, std::uint64_t seed, const char* name) {
  std::size_t step = 0;
  std::string r = s.Run(seq, seq.ops.size(), &step);
  if (r.empty()) return "";
  // The shortest prefix that still diverges.
  std::size_t prefix = step + 1;
  std::string why = r;
  // Tries prefixes from one operation upwards. If none diverges this time, the prefix up to the
  // first failing step and its message stand.
  for (std::size_t p = 1; p <= step + 1; ++p) {
    std::size_t st = 0;
    std::string q = s.Run(seq, p, &st);
    if (!q.empty()) {
      prefix = p;
      why = q;
      break;
    }
  }
  // Then fewer still: drop single operations while it keeps diverging.
  Sequence reduced = seq;
  reduced.ops.resize(prefix);
  int budget = 400;
  // Going backwards, an erase moves only operations already tried, so i stays right for those
  // still ahead. The budget bounds the reruns at 400.
  for (std::size_t i = reduced.ops.size(); i-- > 0 && budget > 0;) {
    Sequence t = reduced;
    t.ops.erase(t.ops.begin() + static_cast<std::ptrdiff_t>(i));
    --budget;
    std::size_t st = 0;
    // Any divergence counts, so the reduced script may fail in another way than the prefix does.
    if (!s.Run(t, t.ops.size(), &st).empty()) reduced = t;
  }
  std::string out;
  char head[200];
  std::snprintf(head, sizeof head,
                "%s %llu diverges; shortest failing prefix: %zu of %zu operations\n", name,
                static_cast<unsigned long long>(seed), prefix, seq.ops.size());
  out += head;
  out += Listing(seq, prefix);
  std::size_t st = 0;
  // The reduction left the logs of its last trial in s; this run brings back those of the prefix
  // before they are read below.
  why = s.Run(seq, prefix, &st);
  out += "  difference at the last operation: " + why + "\n";
  // The events of that operation up to a little past the first difference.
  const Log& real = s.LastRealLog();
  const Log& model = s.LastModelLog();
  // When one log is just the start of the other, this ends at the length of the shorter.
  std::size_t first = 0;
  while (first < real.size() && first < model.size() && real[first] == model[first]) ++first;
  // Twelve events of context before the difference and four after: with first = 20, events 8 to 24
  // are printed.
  const std::size_t from = first > 12 ? first - 12 : 0;
  auto dump = [&out, from, first](const char* side, const Log& log) {
    out += std::string("  ") + side + " events of that operation";
    if (from > 0) out += " (from event " + std::to_string(from) + ")";
    out += ":\n";
    for (std::size_t i = from; i < log.size() && i <= first + 4; ++i)
      out += "    " + Describe(log[i]) + "\n";
  };
  dump("library", real);
  dump("model", model);
  if (reduced.ops.size() < prefix) {
    std::snprintf(head, sizeof head, "  reduced to %zu operations that still diverge:\n",
                  reduced.ops.size());
    out += head;
    out += Listing(reduced, reduced.ops.size());
  }
  return out;
}

namespace {
// Filled before the alarm is set, so that the handler has nothing to format.
char gWatchdogText[512];

// Runs in a signal handler, possibly in the middle of an allocation or a printf, so it keeps to
// write, strlen and _exit. Exit status 4 marks a hang.
void OnWatchdog(int) {
  const char head[] = "\nwatchdog: this never finished: ";
  if (write(2, head, sizeof head - 1) < 0) _exit(4);
  if (write(2, gWatchdogText, std::strlen(gWatchdogText)) < 0) _exit(4);
  if (write(2, "\n", 1) < 0) _exit(4);
  _exit(4);
}
}  // namespace

// A new call replaces the pending alarm, so each run gets its full time; 0 seconds cancels it. The
// text is copied, cut to 511 characters, and the caller's buffer may go away afterwards.
void ArmWatchdog(unsigned seconds, const char* what) {
  static bool installed = false;
  if (!installed) {
    struct sigaction sa {};
    sa.sa_handler = OnWatchdog;
    sigaction(SIGALRM, &sa, nullptr);
    installed = true;
  }
  std::snprintf(gWatchdogText, sizeof gWatchdogText, "%s", what);
  alarm(seconds);
}

}  // namespace korvan::robust
