// The host is single-threaded: a service called on another thread aborts,
// naming the service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/emu/segments.h"
#include "platform/emu/thread_guard.h"

namespace {

using namespace korvan;
namespace h = korvan::host;

template <typename F>
void OnAnotherThread(F f) {
  std::thread t(f);
  t.join();
}

TEST(HostThreadDeathTest, ServicesRefuseAForeignThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* service;
    void (*call)();
  };
  const Case cases[] = {
      {"GetCurrentTime", [] { GetCurrentTime(); }},
      {"Now", [] { h::Now(); }},
      {"SetTimer", [] { SetTimer(0, 0, 1, nullptr); }},
      {"KillTimer", [] { KillTimer(0, 1); }},
      {"PostMessage", [] { PostMessage(1, 0, 0, 0); }},
      {"SendMessage", [] { SendMessage(1, 0, 0, 0); }},
      {"LocalAlloc", [] { h::detail::HeapAlloc(7, LMEM_MOVEABLE, 4); }},
      // The instance stub's path, on the heap it has looked up already.
      {"LocalAlloc",
       [] {
         static LocalHeap heap(7);
         h::detail::HeapAllocIn(heap, LMEM_MOVEABLE, 4);
       }},
      {"RunUntil", [] { h::RunUntil(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_DEATH(
        {
          h::Reset();
          OnAnotherThread(c.call);
        },
        std::string(c.service) + " called on a thread that is not the host's");
  }
}

// Before any Reset() the first thread to call a service becomes the host's:
// a program may start calling with no Reset(), and another thread is then
// refused. Each runs in a fresh process (the threadsafe style runs the test
// again from its start), in which nothing has called Reset().
TEST(HostThreadDeathTest, TheFirstCallerBeforeAnyResetIsAdopted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool noRunYet = h::RunCount() == 0;
        std::_Exit(noRunYet && GetCurrentTime() == 0 && SetTimer(0, 0, 10, nullptr) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_DEATH(
      {
        (void)GetCurrentTime();
        OnAnotherThread([] { (void)GetCurrentTime(); });
      },
      "GetCurrentTime called on a thread that is not the host's");
}

TEST(HostThread, ResetMovesTheHostToTheCallingThread) {
  h::Reset();
  DWORD seen = 1;
  OnAnotherThread([&] {
    h::Reset();
    seen = GetCurrentTime();
  });
  EXPECT_EQ(seen, 0u);
  h::Reset();  // back on this thread
  EXPECT_EQ(GetCurrentTime(), 0u);
}

// A thread that has passed the check once is not waved through later, once
// Reset() has made another thread the host's.
TEST(HostThreadDeathTest, FormerHostIsRefusedAfterReset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        h::Reset();
        (void)GetCurrentTime();  // passes, and is remembered
        OnAnotherThread([] { h::Reset(); });
        (void)GetCurrentTime();
      },
      "GetCurrentTime called on a thread that is not the host's");
}

// The host's thread is passing its full check when another thread's Reset()
// takes the host from it: the call in progress may finish, the next is
// refused.
TEST(HostThreadDeathTest, AThreadCheckedWhileResetRunsElsewhereIsRefusedNext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        h::Reset();  // the next call on this thread is checked in full
        h::detail::SetThreadCheckHook([] {
          h::detail::SetThreadCheckHook(nullptr);
          OnAnotherThread([] { h::Reset(); });
        });
        (void)GetCurrentTime();  // checked in full, with the Reset in between
        (void)GetCurrentTime();
      },
      "GetCurrentTime called on a thread that is not the host's");
}

}  // namespace
