// Every sequence over a small alphabet up to a depth, each on a freshly
// loaded library, compared with the model after every operation. The
// sequences of the full depth are split over worker processes; every shorter
// sequence is checked as a prefix of a longer one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/robustness/gen.h"

using namespace korvan::robust;

namespace {

// Windows: 0 plain; 1 deletes the schedule it receives; 2 schedules a post
// to window 0 with delay 3; 3 schedules a post to window 0 with delay 0 and
// runs a nested message loop for 1 ms, in which the timer that schedule
// armed calls back while the delivery is in progress (1 ms is short enough
// that five of them never keep the loop busy for ever).
Sequence Alphabet(Config& cfg) {
  cfg.startTick = 0xFFFFFFF8u;  // the tick counter wraps during the sequences
  cfg.resolution = 1;
  cfg.windows = 4;
  auto sched = [](std::uint8_t w, std::uint16_t delay, std::uint16_t flags) {
    Op op;
    op.kind = OpKind::Schedule;
    op.sched = {w, delay, flags, 0};
    return op;
  };
  auto del = [](TargetKind k) {
    Op op;
    op.kind = OpKind::Delete;
    op.target = {k, 0};
    return op;
  };
  auto adv = [](std::uint32_t ms) {
    Op op;
    op.kind = OpKind::Advance;
    op.ms = ms;
    return op;
  };
  Sequence a;
  a.ops = {
      sched(0, 0, 1),  // post, delay 0
      sched(0, 3, 0),  // send, delay 3
      sched(0, 3, 1),  // post, delay 3: a tie with the one before
      sched(1, 5, 0),  // send to the window that deletes it
      sched(2, 2, 0),  // send to the window that schedules
      sched(3, 6, 0),  // send to the window that schedules and pumps
      del(TargetKind::Newest),
      del(TargetKind::Oldest),
      del(TargetKind::LastDeleted),  // stale
      adv(0),
      adv(1),
      adv(5),  // a period
  };
  return a;
}

std::vector<Op> Preamble() {
  std::vector<Op> p;
  Op arm;
  arm.kind = OpKind::Arm;
  arm.shots = -1;
  arm.window = 1;
  arm.reaction.kind = ReactKind::Delete;
  arm.reaction.target = {TargetKind::Self, 0};
  p.push_back(arm);
  arm.window = 2;
  arm.reaction = {};
  arm.reaction.kind = ReactKind::Schedule;
  arm.reaction.sched = {0, 3, 1, 7};
  p.push_back(arm);
  arm.window = 3;
  arm.reaction = {};
  arm.reaction.kind = ReactKind::ScheduleLoop;
  arm.reaction.sched = {0, 0, 1, 9};
  arm.reaction.ms = 1;
  p.push_back(arm);
  return p;
}

// Sequences per load of the library; between them Settle() empties the
// queue and lets the timer expire, so each starts with an empty queue, no
// timer and no delivery, on a heap that holds the dead records of the
// sequences before it in its batch.
constexpr std::uint64_t kBatch = 16;
constexpr unsigned kWatchdogSeconds = 60;

struct Tally {
  std::uint64_t sequences = 0;
  std::uint64_t ops = 0;
  std::uint64_t deliveries = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;  // callbacks that arrived during a delivery
};

}  // namespace

int main(int argc, char** argv) {
  int depth = 6;
  int jobs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  if (jobs > 16) jobs = 16;
  long long only = -1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--depth") && i + 1 < argc)
      depth = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--jobs") && i + 1 < argc)
      jobs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
      only = std::atoll(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--depth K] [--jobs N] [--only SEQUENCE]\n", argv[0]);
      return 2;
    }
  }
  if (jobs < 1) jobs = 1;
  Config cfg;
  const Sequence alpha = Alphabet(cfg);
  const std::uint64_t a = alpha.ops.size();
  std::uint64_t total = 1;
  for (int i = 0; i < depth; ++i) total *= a;
  const std::vector<Op> pre = Preamble();
  auto build = [&](std::uint64_t idx) {
    Sequence seq;
    seq.cfg = cfg;
    seq.ops = pre;
    std::uint64_t rest = idx;
    for (int i = 0; i < depth; ++i) {
      seq.ops.push_back(alpha.ops[rest % a]);
      rest /= a;
    }
    return seq;
  };
  if (only >= 0) {
    // One sequence, on a fresh library, listed first so that a hang shows it.
    const Sequence seq = build(static_cast<std::uint64_t>(only));
    std::printf("%s", Listing(seq, seq.ops.size()).c_str());
    std::fflush(stdout);
    Session s;
    const std::string r = CheckSequence(s, seq, static_cast<std::uint64_t>(only), "sequence");
    std::printf("%s", r.empty() ? "passes\n" : r.c_str());
    return r.empty() ? 0 : 1;
  }
  const auto t0 = std::chrono::steady_clock::now();

  std::vector<int> fds;
  std::vector<pid_t> pids;
  for (int w = 0; w < jobs; ++w) {
    int fd[2];
    if (pipe(fd) != 0) return 2;
    const pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      close(fd[0]);
      Tally t;
      Session s;
      s.auditEachStep = false;
      Sequence seq;
      for (std::uint64_t idx = static_cast<std::uint64_t>(w); idx < total;
           idx += static_cast<std::uint64_t>(jobs)) {
        seq = build(idx);
        char what[160];
        std::snprintf(what, sizeof what, "sequence %llu (%s --depth %d --only %llu)",
                      static_cast<unsigned long long>(idx), argv[0], depth,
                      static_cast<unsigned long long>(idx));
        ArmWatchdog(kWatchdogSeconds, what);
        const std::uint64_t before = s.Deliveries();
        std::size_t step = 0;
        std::string r;
        if (t.sequences % kBatch == 0) {
          // A fresh load, with the wrap of the tick counter placed in a
          // different sequence of each batch.
          seq.cfg.startTick =
              0xFFFFFFF8u - static_cast<std::uint32_t>(t.sequences / kBatch % kBatch) * 64u;
          r = s.Run(seq, seq.ops.size(), &step);
        } else {
          r = s.RunSettled(seq, &step);
        }
        if (!r.empty()) {
          std::string fresh = CheckSequence(s, seq, idx, "sequence");
          if (fresh.empty())
            fresh =
                "  (on a freshly loaded library it passes; it failed after earlier sequences of "
                "its batch)\n" +
                Listing(seq, seq.ops.size()) + "  difference: " + r + "\n";
          std::fprintf(stderr, "exhaustive: %s", fresh.c_str());
          ++t.failed;
          break;
        }
        ++t.sequences;
        t.ops += static_cast<std::uint64_t>(depth);
        t.deliveries += s.Deliveries() - before;
      }
      ArmWatchdog(0, "");
      t.skipped = s.model().stats.skippedCallbacks;
      s.End();
      if (write(fd[1], &t, sizeof t) != sizeof t) _exit(3);
      _exit(t.failed ? 1 : 0);
    }
    close(fd[1]);
    fds.push_back(fd[0]);
    pids.push_back(pid);
  }
  Tally sum;
  bool ok = true;
  for (std::size_t left = pids.size(); left > 0; --left) {
    int status = 0;
    const pid_t done = wait(&status);
    std::size_t w = 0;
    while (w < pids.size() && pids[w] != done) ++w;
    if (w == pids.size()) break;
    Tally t;
    if (read(fds[w], &t, sizeof t) != sizeof t) ok = false;
    close(fds[w]);
    pids[w] = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // One failure is enough: stop the other workers.
      if (ok)
        for (const pid_t p : pids)
          if (p > 0) kill(p, SIGTERM);
      ok = false;
    }
    sum.sequences += t.sequences;
    sum.ops += t.ops;
    sum.deliveries += t.deliveries;
    sum.failed += t.failed;
    sum.skipped += t.skipped;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uint64_t shorter = 0, p = 1;
  for (int i = 0; i < depth; ++i) {
    shorter += p;
    p *= a;
  }
  std::printf(
      "exhaustive: alphabet of %llu operations, depth %d: %llu of %llu sequences of length %d "
      "checked "
      "(and the %llu shorter ones as their prefixes), %llu operations, %llu deliveries, %llu "
      "callbacks "
      "during a delivery, %d workers, %.1f s\n",
      static_cast<unsigned long long>(a), depth, static_cast<unsigned long long>(sum.sequences),
      static_cast<unsigned long long>(total), depth, static_cast<unsigned long long>(shorter - 1),
      static_cast<unsigned long long>(sum.ops), static_cast<unsigned long long>(sum.deliveries),
      static_cast<unsigned long long>(sum.skipped), jobs, secs);
  if (!ok || sum.sequences != total) {
    std::printf("exhaustive: FAILED\n");
    return 1;
  }
  return 0;
}
