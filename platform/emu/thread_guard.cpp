// thread_guard.cpp - the host's thread, the epoch each thread has checked,
// and the refusal of a call from any other thread.
#include "platform/emu/thread_guard.h"

#include <cstdio>
#include <cstdlib>

namespace korvan::host {

std::atomic<std::thread::id> gHostThread{};
std::atomic<std::uint64_t> gRuns{0};
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uint64_t tCheckedEpoch = 0;

namespace {
void (*gThreadCheckHook)() = nullptr;
}  // namespace

void CheckThreadFully(const char* service) {
  // Read before the thread, so that a Reset() between the two makes the next
  // call check again.
  const std::uint64_t epoch = Epoch();
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id host = gHostThread.load();
  if (host == self ||
      (host == std::thread::id{} && gHostThread.compare_exchange_strong(host, self))) {
    if (gThreadCheckHook != nullptr) [[unlikely]]
      gThreadCheckHook();
    tCheckedEpoch = epoch;
    return;
  }
  std::fprintf(stderr,
               "korvan host: %s called on a thread that is not the host's (the one that last "
               "called Reset()); the platform is single-threaded\n",
               service);
  std::abort();
}

std::uint64_t CheckedEpoch(const char* service) {
  CheckThread(service);
  return tCheckedEpoch;
}

std::uint64_t RunCount() {
  CheckThread("RunCount");
  return gRuns.load(std::memory_order_relaxed);
}

namespace detail {

std::atomic<std::uint64_t> gEpoch{1};

void NewEpoch() { gEpoch.fetch_add(1, std::memory_order_acq_rel); }

void SetThreadCheckHook(void (*hook)()) { gThreadCheckHook = hook; }

}  // namespace detail

}  // namespace korvan::host
