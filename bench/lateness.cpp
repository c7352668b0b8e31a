// lateness.cpp - how late deliveries come in real time at light load.
// KORVAN on the emulated host's real-time loop (sent and posted), a libuv
// repeat timer, GLib timeout sources, a std::multimap timer queue and a bare
// timerfd + epoll loop (the floor) each run n timers of one period for two
// seconds, at each n x period of the matrix; the runs of every facility are
// interleaved, round after round, so that a slow patch of the machine falls
// on all of them alike. Prints one CSV row per facility, n and period, with
// the lateness of every delivery pooled over the rounds (microseconds;
// negative when a delivery came before its due time), and the same for the
// deliveries after each timer's first (steady state).
//
// Also the deliveries made against those asked (each timer's whole periods
// in the run) and the process's CPU time per delivery.
//
//   korvan-bench-lateness [--rounds R] [--scale F]
//     R   rounds (default 3); F scales every run's length of 2 s (default 1)
#include "bench/lateness.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "bench/lateness_report.h"
#include "korvan/client.h"
#include "platform/emu/host.h"

namespace korvan::bench {

// --- KORVAN on the emulated host, real time ---------------------------------------

namespace {

bool RunKorvanWith(std::size_t n, unsigned periodMs, unsigned durationMs, WORD wFlags,
                   Recorder& rec, std::string& err) {
  host::Options options;
  options.realTime = true;
  host::Reset(options);
  const host::HMODULE hKorvan = host::LoadModule("KORVAN");
  if (hKorvan == 0) {
    err = "cannot load KORVAN: " + host::LastError();
    return false;
  }
  KORVANCLIENT client;
  BindKorvanClient(hKorvan, &client, nullptr);
  PFNSCHEDULEMESSAGE pSchedule = client.lpfnScheduleMessage;
  PFNDELETESCHEDULEDMESSAGE pDelete = client.lpfnDeleteScheduledMessage;
  if (!pSchedule || !pDelete) {
    host::FreeModule(hKorvan);
    err = "KORVAN lacks an export";
    return false;
  }
  const HWND hwnd = host::CreateWindow([&rec](HWND, UINT, WPARAM wParam, LPARAM) -> LRESULT {
    rec.Hit(wParam);
    return 0;
  });
  std::vector<HSCHEDULE> handles;
  for (std::size_t i = 0; i < n; ++i) {
    rec.Start(i);
    handles.push_back(
        pSchedule(hwnd, 0x0400, static_cast<WPARAM>(i), 0, static_cast<WORD>(periodMs), wFlags));
    if (handles.back() == 0) {
      host::FreeModule(hKorvan);
      err = "ScheduleMessage returned 0";
      return false;
    }
  }
  const host::RunStatus status = host::RunFor(durationMs);
  for (HSCHEDULE h : handles) pDelete(h);
  host::FreeModule(hKorvan);
  if (status != host::RunStatus::Ok) {
    err = "the host's loop stopped: " + host::LastError();
    return false;
  }
  return true;
}

}  // namespace

bool RunKorvan(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec,
               std::string& err) {
  return RunKorvanWith(n, periodMs, durationMs, 0, rec, err);
}

bool RunKorvanPosted(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec,
                     std::string& err) {
  return RunKorvanWith(n, periodMs, durationMs, SCHEDULE_POST, rec, err);
}

// --- A std::multimap keyed by due time, one thread sleeping to the first ------------

bool RunMultimap(std::size_t n, unsigned, unsigned durationMs, Recorder& rec, std::string&) {
  std::multimap<std::int64_t, std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i) {
    rec.Start(i);
    queue.emplace(rec.Due(i), i);
  }
  const std::int64_t end = NowNs() + std::int64_t{durationMs} * 1'000'000;
  for (;;) {
    const std::int64_t wake = std::min(queue.begin()->first, end);
    timespec at{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    const std::int64_t now = NowNs();
    if (now >= end) break;
    // Every timer that is due, each re-queued for its next period.
    while (!queue.empty() && queue.begin()->first <= now) {
      const std::size_t i = queue.begin()->second;
      queue.erase(queue.begin());
      rec.Hit(i);
      queue.emplace(rec.Due(i), i);
    }
  }
  return true;
}

// --- libuv repeat timers ------------------------------------------------------------

namespace {

struct UvTag {
  Recorder* rec;
  std::size_t i;
};

void OnUvTimer(uv_timer_t* t) {
  auto* tag = static_cast<UvTag*>(t->data);
  tag->rec->Hit(tag->i);
}

}  // namespace

bool RunLibuv(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec,
              std::string& err) {
  uv_loop_t loop;
  if (uv_loop_init(&loop) != 0) {
    err = "uv_loop_init failed";
    return false;
  }
  std::vector<uv_timer_t> timers(n);
  std::vector<UvTag> tags(n);
  for (std::size_t i = 0; i < n; ++i) {
    tags[i] = UvTag{&rec, i};
    uv_timer_init(&loop, &timers[i]);
    timers[i].data = &tags[i];
  }
  uv_update_time(&loop);
  for (std::size_t i = 0; i < n; ++i) {
    rec.Start(i);
    uv_timer_start(&timers[i], OnUvTimer, periodMs, periodMs);
  }
  // The run ends at its deadline, not at the first delivery after it.
  uv_timer_t stop;
  uv_timer_init(&loop, &stop);
  uv_timer_start(
      &stop, [](uv_timer_t* t) { uv_stop(t->loop); }, durationMs, 0);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_close(reinterpret_cast<uv_handle_t*>(&stop), nullptr);
  for (uv_timer_t& t : timers) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  return true;
}

// --- The floor: one timerfd per timer, one epoll ---------------------------------------

namespace {

bool ArmAt(int fd, std::int64_t dueNs) {
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(dueNs / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(dueNs % 1'000'000'000);
  return timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

}  // namespace

bool RunTimerfd(std::size_t n, unsigned, unsigned durationMs, Recorder& rec, std::string& err) {
  // The period is the recorder's: each timer is armed for its due time.
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    err = std::string("epoll_create1: ") + std::strerror(errno);
    return false;
  }
  std::vector<int> fds;
  bool ok = true;
  for (std::size_t i = 0; i < n && ok; ++i) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
      err = std::string("timerfd_create: ") + std::strerror(errno);
      ok = false;
      break;
    }
    fds.push_back(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    rec.Start(i);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0 || !ArmAt(fd, rec.Due(i))) {
      err = std::string("arming a timerfd: ") + std::strerror(errno);
      ok = false;
    }
  }
  const std::int64_t end = NowNs() + std::int64_t{durationMs} * 1'000'000;
  std::vector<epoll_event> events(std::max<std::size_t>(n, 1));
  while (ok) {
    const std::int64_t left = end - NowNs();
    if (left <= 0) break;
    const int got = epoll_wait(ep, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(left / 1'000'000 + 1));
    if (got < 0 && errno != EINTR) {
      err = std::string("epoll_wait: ") + std::strerror(errno);
      ok = false;
    }
    for (int k = 0; k < got; ++k) {
      const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
      std::uint64_t expirations = 0;
      if (read(fds[i], &expirations, sizeof expirations) != sizeof expirations) continue;
      rec.Hit(i);
      ArmAt(fds[i], rec.Due(i));
    }
  }
  for (int fd : fds) close(fd);
  close(ep);
  return ok;
}

}  // namespace korvan::bench

using namespace korvan::bench;

namespace {

using RunFn = bool (*)(std::size_t, unsigned, unsigned, Recorder&, std::string&);
struct Facility {
  const char* name;
  RunFn run;
};
constexpr Facility kFacilities[] = {{"korvan", RunKorvan},     {"korvan-post", RunKorvanPosted},
                                    {"libuv", RunLibuv},       {"glib", RunGlib},
                                    {"multimap", RunMultimap}, {"timerfd", RunTimerfd}};

// Nanoseconds on the CPU of every thread of this process.
std::int64_t ProcessCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Totals {
  std::uint64_t asked = 0, delivered = 0;
  std::int64_t cpuNs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned rounds = 3;
  double scale = 1.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
      scale = std::strtod(argv[++i], nullptr);
    } else {
      std::fprintf(stderr, "usage: korvan-bench-lateness [--rounds R] [--scale F]\n");
      return 2;
    }
  }
  if (rounds == 0 || !(scale > 0)) {
    std::fprintf(stderr, "korvan-bench-lateness: rounds and scale must be positive\n");
    return 2;
  }

  struct Case {
    std::size_t n;
    unsigned periodMs;
  };
  constexpr Case kCases[] = {{1, 10}, {10, 10}, {10, 100}, {100, 10}, {100, 100}, {1000, 100}};
  using Key = std::tuple<std::size_t, unsigned, std::size_t>;
  std::map<Key, std::vector<std::int64_t>> pooled, steady;
  std::map<Key, Totals> totals;
  // Each run on its own too, so that the report can hold every round against
  // its peers in the same round.
  struct RoundRun {
    Key key;
    unsigned round;
    std::vector<std::int64_t> samples, later;
    Totals totals;
  };
  std::vector<RoundRun> runs;
  int failures = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    for (const Case& c : kCases) {
      const std::size_t n = c.n;
      const unsigned p = c.periodMs;
      // At least three periods per run, and half a period more, so that no
      // due time falls on the end of the run.
      const auto duration = static_cast<unsigned>(std::max(2000.0 * scale, 3.0 * p)) + p / 2;
      for (std::size_t k = 0; k < std::size(kFacilities); ++k) {
        const std::size_t f = (k + r) % std::size(kFacilities);  // a new order every round
        std::vector<std::int64_t>& out = pooled[{n, p, f}];
        std::vector<std::int64_t>& outLater = steady[{n, p, f}];
        const std::size_t before = out.size();
        const std::size_t laterBefore = outLater.size();
        Recorder rec(n, p, out, outLater);
        std::string err;
        const std::int64_t cpu0 = ProcessCpuNs();
        const bool ok = kFacilities[f].run(n, p, duration, rec, err);
        const std::int64_t cpu1 = ProcessCpuNs();
        if (!ok) {
          std::fprintf(stderr, "%s n=%zu period=%u: %s\n", kFacilities[f].name, n, p, err.c_str());
          ++failures;
          continue;
        }
        const Totals run{rec.Asked(rec.LastStart() + std::int64_t{duration} * 1'000'000),
                         rec.Delivered(), cpu1 - cpu0};
        Totals& t = totals[{n, p, f}];
        t.asked += run.asked;
        t.delivered += run.delivered;
        t.cpuNs += run.cpuNs;
        runs.push_back(
            {{n, p, f},
             r,
             {out.begin() + static_cast<std::ptrdiff_t>(before), out.end()},
             {outLater.begin() + static_cast<std::ptrdiff_t>(laterBefore), outLater.end()},
             run});
      }
    }
  }

  PrintLatenessHeader();
  for (auto& [key, samples] : pooled) {
    const auto& [n, p, f] = key;
    std::vector<std::int64_t>& later = steady[key];
    const Totals& t = totals[key];
    PrintLatenessRow(kFacilities[f].name, n, p, rounds, samples, later, t.asked, t.delivered,
                     t.cpuNs);
    if (samples.empty()) {
      std::fprintf(stderr, "%s n=%zu period=%u: no deliveries\n", kFacilities[f].name, n, p);
      ++failures;
    }
  }
  for (RoundRun& x : runs) {
    const auto& [n, p, f] = x.key;
    PrintLatenessRow(kFacilities[f].name, n, p, 1, x.samples, x.later, x.totals.asked,
                     x.totals.delivered, x.totals.cpuNs, static_cast<int>(x.round));
  }
  return failures ? 1 : 0;
}
