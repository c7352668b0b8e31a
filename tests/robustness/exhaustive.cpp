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

struct Options {
  int depth = 6;
  int jobs = 1;
  long long only = -1;  // one sequence alone; -1 for all
};

// False (after printing the usage) for an argument it does not know.
bool ParseOptions(int argc, char** argv, Options& opt) {
  opt.jobs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  if (opt.jobs > 16) opt.jobs = 16;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--depth") && i + 1 < argc)
      opt.depth = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--jobs") && i + 1 < argc)
      opt.jobs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
      opt.only = std::atoll(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--depth K] [--jobs N] [--only SEQUENCE]\n", argv[0]);
      return false;
    }
  }
  if (opt.jobs < 1) opt.jobs = 1;
  return true;
}

// The sequences of one depth, numbered 0 to total - 1: the set-up of the
// reacting windows, then one letter of the alphabet per digit of the number
// in base `a`, lowest digit first.
struct Sequences {
  Config cfg;
  Sequence alpha;
  std::vector<Op> pre;
  int depth = 0;
  std::uint64_t a = 0;
  std::uint64_t total = 1;

  explicit Sequences(int k) : alpha(Alphabet(cfg)), pre(Preamble()), depth(k) {
    a = alpha.ops.size();
    for (int i = 0; i < depth; ++i) total *= a;
  }
  Sequence Build(std::uint64_t idx) const {
    Sequence seq;
    seq.cfg = cfg;
    seq.ops = pre;
    std::uint64_t rest = idx;
    for (int i = 0; i < depth; ++i) {
      seq.ops.push_back(alpha.ops[rest % a]);
      rest /= a;
    }
    return seq;
  }
  // The non-empty sequences shorter than the depth: each is a prefix of
  // longer ones and checked step by step with them.
  std::uint64_t Shorter() const {
    std::uint64_t shorter = 0, p = 1;
    for (int i = 0; i < depth; ++i) {
      shorter += p;
      p *= a;
    }
    return shorter - 1;
  }
};

// One sequence, on a fresh library, listed first so that a hang shows it.
int RunOne(const Sequences& all, std::uint64_t idx) {
  const Sequence seq = all.Build(idx);
  std::printf("%s", Listing(seq, seq.ops.size()).c_str());
  std::fflush(stdout);
  Session s;
  const std::string r = CheckSequence(s, seq, idx, "sequence");
  std::printf("%s", r.empty() ? "passes\n" : r.c_str());
  return r.empty() ? 0 : 1;
}

// Worker w of jobs: the sequences w, w + jobs, ... in batches of kBatch per
// load, until the first that fails (reported on stderr).
Tally CheckShare(const Sequences& all, int w, int jobs, const char* program) {
  Tally t;
  Session s;
  s.auditEachStep = false;
  Sequence seq;
  for (std::uint64_t idx = static_cast<std::uint64_t>(w); idx < all.total;
       idx += static_cast<std::uint64_t>(jobs)) {
    seq = all.Build(idx);
    char what[160];
    std::snprintf(what, sizeof what, "sequence %llu (%s --depth %d --only %llu)",
                  static_cast<unsigned long long>(idx), program, all.depth,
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
    t.ops += static_cast<std::uint64_t>(all.depth);
    t.deliveries += s.Deliveries() - before;
  }
  ArmWatchdog(0, "");
  t.skipped = s.model().stats.skippedCallbacks;
  s.End();
  return t;
}

struct Worker {
  pid_t pid;
  int fd;  // reads the worker's Tally
};

// Forks the workers; each checks its share and writes its Tally to a pipe.
// False when a pipe or a process cannot be made.
bool StartWorkers(const Sequences& all, int jobs, const char* program,
                  std::vector<Worker>& workers) {
  for (int w = 0; w < jobs; ++w) {
    int fd[2];
    if (pipe(fd) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(fd[0]);
      const Tally t = CheckShare(all, w, jobs, program);
      if (write(fd[1], &t, sizeof t) != sizeof t) _exit(3);
      _exit(t.failed ? 1 : 0);
    }
    close(fd[1]);
    workers.push_back({pid, fd[0]});
  }
  return true;
}

// Waits for every worker and adds up their tallies; at the first that fails
// stops the others. False when any failed or its tally is missing.
bool CollectWorkers(std::vector<Worker>& workers, Tally& sum) {
  bool ok = true;
  for (std::size_t left = workers.size(); left > 0; --left) {
    int status = 0;
    const pid_t done = wait(&status);
    std::size_t w = 0;
    while (w < workers.size() && workers[w].pid != done) ++w;
    if (w == workers.size()) break;
    Tally t;
    if (read(workers[w].fd, &t, sizeof t) != sizeof t) ok = false;
    close(workers[w].fd);
    workers[w].pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // One failure is enough: stop the other workers.
      if (ok)
        for (const Worker& other : workers)
          if (other.pid > 0) kill(other.pid, SIGTERM);
      ok = false;
    }
    sum.sequences += t.sequences;
    sum.ops += t.ops;
    sum.deliveries += t.deliveries;
    sum.failed += t.failed;
    sum.skipped += t.skipped;
  }
  return ok;
}

void PrintSummary(const Sequences& all, const Tally& sum, int jobs, double secs) {
  std::printf(
      "exhaustive: alphabet of %llu operations, depth %d: %llu of %llu sequences of length %d "
      "checked "
      "(and the %llu shorter ones as their prefixes), %llu operations, %llu deliveries, %llu "
      "callbacks "
      "during a delivery, %d workers, %.1f s\n",
      static_cast<unsigned long long>(all.a), all.depth,
      static_cast<unsigned long long>(sum.sequences), static_cast<unsigned long long>(all.total),
      all.depth, static_cast<unsigned long long>(all.Shorter()),
      static_cast<unsigned long long>(sum.ops), static_cast<unsigned long long>(sum.deliveries),
      static_cast<unsigned long long>(sum.skipped), jobs, secs);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseOptions(argc, argv, opt)) return 2;
  const Sequences all(opt.depth);
  if (opt.only >= 0) return RunOne(all, static_cast<std::uint64_t>(opt.only));

  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Worker> workers;
  if (!StartWorkers(all, opt.jobs, argv[0], workers)) return 2;
  Tally sum;
  const bool ok = CollectWorkers(workers, sum);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  PrintSummary(all, sum, opt.jobs, secs);
  if (!ok || sum.sequences != all.total) {
    std::printf("exhaustive: FAILED\n");
    return 1;
  }
  return 0;
}
