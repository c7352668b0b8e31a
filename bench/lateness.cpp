// lateness.cpp - how late deliveries come in real time at light load.
// KORVAN on the emulated host's real-time loop, a libuv repeat timer, GLib
// timeout sources and a bare timerfd + epoll loop (the floor) each run n
// timers of one period for about a second; the runs of every facility are
// interleaved, round after round, so that a slow patch of the machine falls
// on all of them alike. Prints one CSV row per facility, n and period, with
// the lateness of every delivery pooled over the rounds (microseconds;
// negative when a delivery came before its due time), and the same for the
// deliveries after each timer's first (steady state).
//
//   korvan-bench-lateness [--rounds R] [--scale F]
//     R   rounds (default 3); F scales every run's length (default 1; CI 0.05)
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

bool RunKorvan(std::size_t n, unsigned periodMs, unsigned durationMs, Recorder& rec,
               std::string& err) {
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
    // Sent, so that the delivery is the window procedure's call itself.
    handles.push_back(
        pSchedule(hwnd, 0x0400, static_cast<WPARAM>(i), 0, static_cast<WORD>(periodMs), 0));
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
  const std::int64_t end = NowNs() + std::int64_t{durationMs} * 1'000'000;
  while (NowNs() < end) uv_run(&loop, UV_RUN_ONCE);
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
constexpr Facility kFacilities[] = {
    {"korvan", RunKorvan}, {"libuv", RunLibuv}, {"glib", RunGlib}, {"timerfd", RunTimerfd}};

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

  const std::size_t counts[] = {1, 10, 100};
  const unsigned periods[] = {1, 10, 100};
  std::map<std::tuple<std::size_t, unsigned, std::size_t>, std::vector<std::int64_t>> pooled,
      steady;
  int failures = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    for (std::size_t n : counts) {
      for (unsigned p : periods) {
        // At least three periods per run; a second, or two for the slow ones.
        const double base = p >= 100 ? 2000.0 : 1000.0;
        const auto duration = static_cast<unsigned>(std::max(base * scale, 3.0 * p));
        for (std::size_t k = 0; k < std::size(kFacilities); ++k) {
          const std::size_t f = (k + r) % std::size(kFacilities);  // a new order every round
          std::vector<std::int64_t>& out = pooled[{n, p, f}];
          Recorder rec(n, p, out, steady[{n, p, f}]);
          std::string err;
          if (!kFacilities[f].run(n, p, duration, rec, err)) {
            std::fprintf(stderr, "%s n=%zu period=%u: %s\n", kFacilities[f].name, n, p,
                         err.c_str());
            ++failures;
          }
        }
      }
    }
  }

  PrintLatenessHeader();
  for (auto& [key, samples] : pooled) {
    const auto& [n, p, f] = key;
    std::vector<std::int64_t>& later = steady[key];
    PrintLatenessRow(kFacilities[f].name, n, p, rounds, samples, later);
    if (samples.empty()) {
      std::fprintf(stderr, "%s n=%zu period=%u: no deliveries\n", kFacilities[f].name, n, p);
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
