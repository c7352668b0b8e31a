// Unloading KORVAN.DLL never leaves its code to be called: a thread that had
// sent deliveries, whatever it does while the module is freed, never calls
// into the module's range once it is unmapped. The freed range is fenced
// (reserved, no access) before the next load, so that a stale call faults
// instead of running a newer copy. One case per process.
#include <cstdint>

#include "tests/windows/fixture.h"

namespace {

using namespace korvan_test;

constexpr UINT WM_AFTER = WM_TICK + 5;
constexpr UINT WM_BUSY = WM_TICK + 6;

bool ModuleLoaded() { return GetModuleHandleW(L"KORVAN.DLL") != nullptr; }

// Waits at most ms for fnDone, pumping this thread meanwhile.
template <class DONE>
bool WaitFor(DWORD ms, DONE fnDone) {
  const DWORD start = NowMs();
  while (!fnDone()) {
    if (NowMs() - start >= ms) return false;
    Pump(1);
  }
  return true;
}

// Keeps the ranges freed modules were mapped at from being mapped again, and
// counts every fault inside them: a vectored handler sees it first, even
// where the system would swallow it.
struct Fence {
  static constexpr int kMost = 512;
  struct Range {
    std::uintptr_t base;
    SIZE_T size;
  };
  static inline Range ranges[kMost];
  static inline std::atomic<int> count{0};
  static inline std::atomic<int> staleCalls{0};
  void* handler = AddVectoredExceptionHandler(1, &OnException);

  static LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    const auto at = reinterpret_cast<std::uintptr_t>(record->ExceptionAddress);
    for (int i = 0; i < count; ++i)
      if (at - ranges[i].base < ranges[i].size) ++staleCalls;
    return EXCEPTION_CONTINUE_SEARCH;
  }
  static SIZE_T ImageSize(HMODULE hModule) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(hModule);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        reinterpret_cast<const BYTE*>(hModule) + dos->e_lfanew);
    return nt->OptionalHeader.SizeOfImage;
  }
  void Add(void* base, SIZE_T size) {
    if (count >= kMost || VirtualAlloc(base, size, MEM_RESERVE, PAGE_NOACCESS) == nullptr) return;
    ranges[count] = {reinterpret_cast<std::uintptr_t>(base), size};
    ++count;
  }
  ~Fence() {
    RemoveVectoredExceptionHandler(handler);
    for (int i = 0; i < count; ++i)
      VirtualFree(reinterpret_cast<void*>(ranges[i].base), 0, MEM_RELEASE);
    count = 0;
  }
};

// What the window's thread does while the module is freed.
enum class While { Pumps, IsBlocked, IsInsideADelivery };

struct UnloadCase {
  const char* name;
  While what;
  int threads;
  int cycles;
};

class Unload : public ::testing::TestWithParam<UnloadCase> {};

// Threads that each send and post their own window messages and pump them
// without pause, and send the library's window on their thread one (or
// block, or are inside a delivery) while this thread loads
// the module, schedules a sent 5 ms message to each window, waits for two
// deliveries to each, deletes, frees the module until it is gone and fences
// its range; then it sends and posts each window a message that its thread
// handles, with nothing of the library's left to run. 200 times, or 500.
TEST_P(Unload, NeverLeavesItsCodeToCall) {
  const While what = GetParam().what;
  const int kThreads = GetParam().threads;
  const int kCycles = GetParam().cycles;
  struct Target {
    std::atomic<unsigned> deliveries{0}, after{0};
    std::atomic<bool> blocked{false};
    std::atomic<HWND> hwnd{nullptr};
    std::atomic<DWORD> threadId{0};
  };
  std::vector<Target> targets(kThreads);
  std::atomic<bool> stop{false};
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> windowThreads;
  for (Target& target : targets) {
    windowThreads.emplace_back([&] {
      TestWindow w;
      w.onDelivery = [&](TestWindow& self, const Delivery& d) {
        self.log.clear();
        if (d.message == WM_AFTER) ++target.after;
        if (d.message != WM_TICK || ++target.deliveries != 2) return;
        if (what == While::IsInsideADelivery) Sleep(30);
      };
      MakeWindow(w);
      target.threadId = GetCurrentThreadId();
      target.hwnd = w.hwnd;
      MSG msg;
      while (!stop) {
        if (what == While::IsBlocked && target.deliveries >= 2 && !target.blocked) {
          target.blocked = true;
          WaitForSingleObject(release, 10000);
        }
        // Its own messages, sent and posted, keep every hook of the thread
        // called without pause.
        // So does a message sent to the library's window on the thread.
        SendMessageW(w.hwnd, WM_BUSY, 0, 0);
        PostMessageW(w.hwnd, WM_BUSY, 0, 0);
        for (HWND library : LibraryWindowsOf(GetCurrentThreadId()))
          SendMessageW(library, WM_BUSY, 0, 0);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      }
      DestroyWindow(w.hwnd);
    });
  }
  for (Target& target : targets)
    while (target.hwnd.load() == nullptr) Sleep(1);
  Fence fence;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    HMODULE hModule = LoadLibraryW(L"KORVAN.DLL");
    ASSERT_NE(hModule, nullptr);
    KORVANCLIENT client;
    ASSERT_TRUE(BindKorvanClient(hModule, &client, nullptr));
    void* base = hModule;
    const SIZE_T size = Fence::ImageSize(hModule);
    ResetEvent(release);
    std::vector<HSCHEDULE> handles;
    for (Target& target : targets) {
      target.deliveries = 0;
      target.blocked = false;
      handles.push_back(client.lpfnScheduleMessage(target.hwnd, WM_TICK, 0, 0, 5, 0));
      ASSERT_NE(handles.back(), 0);
    }
    for (Target& target : targets)
      ASSERT_TRUE(WaitFor(2000, [&] { return target.deliveries >= 2; })) << "no deliveries";
    for (HSCHEDULE h : handles) EXPECT_EQ(client.lpfnDeleteScheduledMessage(h), 1);
    FreeLibrary(hModule);
    if (what == While::IsBlocked) {
      for (Target& target : targets)
        ASSERT_TRUE(WaitFor(2000, [&] { return target.blocked.load(); }));
      Sleep(20);
      SetEvent(release);
    }
    ASSERT_TRUE(WaitFor(3000, [] { return !ModuleLoaded(); })) << "the module stayed loaded";
    fence.Add(base, size);
    ASSERT_EQ(Fence::staleCalls.load(), 0) << "a thread called into a freed load";
    for (Target& target : targets) {
      EXPECT_TRUE(LibraryWindowsOf(target.threadId).empty())
          << "a window of the library's outlived its load";
      const unsigned afterBefore = target.after;
      DWORD_PTR result = 0;
      EXPECT_NE(SendMessageTimeoutW(target.hwnd, WM_AFTER, 0, 0, SMTO_NORMAL, 2000, &result), 0);
      PostMessageW(target.hwnd, WM_AFTER, 0, 0);
      EXPECT_TRUE(WaitFor(2000, [&] { return target.after >= afterBefore + 2; }));
    }
  }
  std::printf("%d cycles with %d window threads, %d freed ranges fenced, %d calls into them\n",
              kCycles, kThreads, Fence::count.load(), Fence::staleCalls.load());
  EXPECT_GE(Fence::count.load(), kCycles / 2);
  EXPECT_EQ(Fence::staleCalls.load(), 0) << "a thread called into a freed load";
  stop = true;
  SetEvent(release);
  for (auto& thread : windowThreads) thread.join();
  CloseHandle(release);
}

INSTANTIATE_TEST_SUITE_P(Windows, Unload,
                         // Eight threads, 500 cycles: a thread that took the hook's
                         // address just before the unhook is caught only now and
                         // then (with the proofs not awaited, at cycle 69 of 1000).
                         ::testing::Values(UnloadCase{"WhileItPumps", While::Pumps, 1, 200},
                                           UnloadCase{"WhileEightPump", While::Pumps, 8, 500},
                                           UnloadCase{"WhileItIsBlocked", While::IsBlocked, 1, 200},
                                           UnloadCase{"WhileItIsInsideADelivery",
                                                      While::IsInsideADelivery, 1, 200}),
                         [](const auto& param) { return std::string(param.param.name); });

// A worker thread deletes and frees the library while the window's thread
// is inside a sent delivery that takes 1.5 s. The free returns at once, the
// module is still loaded 1.2 s later, the delivery returns normally, and
// the module goes after it.
TEST(UnloadFromAWorker, WhileTheWindowThreadIsInsideADelivery) {
  HMODULE hModule = LoadLibraryW(L"KORVAN.DLL");
  ASSERT_NE(hModule, nullptr);
  KORVANCLIENT client;
  ASSERT_TRUE(BindKorvanClient(hModule, &client, nullptr));
  std::atomic<bool> inside{false}, returned{false};
  TestWindow w;
  w.onDelivery = [&](TestWindow&, const Delivery&) {
    if (inside.exchange(true)) return;
    Sleep(1500);
    returned = true;
  };
  ASSERT_NE(MakeWindow(w), nullptr);
  HSCHEDULE h = client.lpfnScheduleMessage(w.hwnd, WM_TICK, 0, 0, 20, 0);
  ASSERT_NE(h, 0);
  std::atomic<double> freeTook{-1};
  std::atomic<bool> stillLoaded{false};
  std::thread worker([&] {
    while (!inside) Sleep(1);
    const double start = NowMsExact();
    client.lpfnDeleteScheduledMessage(h);
    FreeLibrary(hModule);
    freeTook = NowMsExact() - start;
    Sleep(1200);
    stillLoaded = ModuleLoaded() && !returned;
  });
  Pump(3000, [&] { return returned.load(); });
  EXPECT_TRUE(returned.load()) << "the delivery did not return";
  EXPECT_TRUE(WaitFor(2000, [] { return !ModuleLoaded(); })) << "the module stayed loaded";
  worker.join();
  std::printf("the worker's delete and free took %.1f ms\n", freeTook.load());
  EXPECT_GE(freeTook.load(), 0.0);
  EXPECT_LT(freeTook.load(), 500.0) << "the free waited for the delivery";
  EXPECT_TRUE(stillLoaded.load()) << "the module went while a delivery ran in it";
  DestroyWindow(w.hwnd);
}

// A procedure ends its thread inside a sent delivery of a 50 ms schedule:
// once every schedule is deleted and the library freed, the module is gone
// within about two periods.
TEST(UnloadAfterAThreadEndedInADelivery, ModuleGoesWithinTwoPeriods) {
  HMODULE hModule = LoadLibraryW(L"KORVAN.DLL");
  ASSERT_NE(hModule, nullptr);
  KORVANCLIENT client;
  ASSERT_TRUE(BindKorvanClient(hModule, &client, nullptr));
  std::atomic<HSCHEDULE> h{0};
  std::thread ending([&] {
    TestWindow w;
    w.onDelivery = [](TestWindow&, const Delivery&) { ExitThread(0); };
    MakeWindow(w);
    h = client.lpfnScheduleMessage(w.hwnd, WM_TICK, 0, 0, 50, 0);
    Pump(2000);
  });
  ending.join();
  ASSERT_NE(h.load(), 0);
  EXPECT_EQ(client.lpfnDeleteScheduledMessage(h), 1);
  FreeLibrary(hModule);
  const double start = NowMsExact();
  EXPECT_TRUE(WaitFor(2000, [] { return !ModuleLoaded(); }));
  const double took = NowMsExact() - start;
  std::printf("the module went %.1f ms after the free\n", took);
  EXPECT_LT(took, 150.0) << "the ended thread kept the module";
}

// A thread installs a WH_CALLWNDPROC hook of its own and then gets a sent
// 20 ms schedule, so the library's hook is the newer one; a WH_CBT hook of
// its own refuses the library's window, so the library's hook stays on the
// thread. A message sent to
// the thread passes the library's hook on to the client's, which ends the
// thread there (ExitThread), or blocks there until the thread is killed.
// Once the schedule is deleted and the library freed, the module is gone
// within a few periods: a thread that ended inside the hook's code, outside
// any delivery, holds nothing.
constexpr UINT WM_END_HERE = WM_TICK + 8;

struct EndingThread {
  bool killed;
  KORVANCLIENT client;
  std::atomic<HSCHEDULE> h{0};
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> delivered{false}, inHook{false};
};
thread_local HHOOK endingHook = nullptr;
thread_local EndingThread* endingThread = nullptr;

LRESULT CALLBACK EndingHook(int code, WPARAM sameThread, LPARAM lParam) {
  const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
  if (code == HC_ACTION && sent->message == WM_END_HERE) {
    if (!endingThread->killed) ExitThread(0);
    endingThread->inHook = true;
    Sleep(INFINITE);
  }
  return CallNextHookEx(endingHook, code, sameThread, lParam);
}

DWORD WINAPI RunEndingThread(void* parameter) {
  auto* self = static_cast<EndingThread*>(parameter);
  endingThread = self;
  TestWindow w;
  w.onDelivery = [&](TestWindow&, const Delivery&) { self->delivered = true; };
  MakeWindow(w);
  endingHook = SetWindowsHookExW(WH_CALLWNDPROC, &EndingHook, nullptr, GetCurrentThreadId());
  RefuseLibraryWindows();
  self->h = self->client.lpfnScheduleMessage(w.hwnd, WM_TICK, 0, 0, 20, 0);
  self->window = w.hwnd;
  Pump(10000);
  return 0;
}

class UnloadAfterAThreadEndedInsideItsOwnHook : public ::testing::TestWithParam<bool> {};

TEST_P(UnloadAfterAThreadEndedInsideItsOwnHook, ModuleGoesWithinAFewPeriods) {
  HMODULE hModule = LoadLibraryW(L"KORVAN.DLL");
  ASSERT_NE(hModule, nullptr);
  EndingThread ending;
  ending.killed = GetParam();
  ASSERT_TRUE(BindKorvanClient(hModule, &ending.client, nullptr));
  HANDLE thread = CreateThread(nullptr, 0, &RunEndingThread, &ending, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(WaitFor(2000, [&] { return ending.delivered.load(); })) << "no delivery";
  SendNotifyMessageW(ending.window, WM_END_HERE, 0, 0);
  if (ending.killed) {
    ASSERT_TRUE(WaitFor(2000, [&] { return ending.inHook.load(); }));
    TerminateThread(thread, 9);
  }
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(ending.client.lpfnDeleteScheduledMessage(ending.h), 1);
  FreeLibrary(hModule);
  const double start = NowMsExact();
  EXPECT_TRUE(WaitFor(3000, [] { return !ModuleLoaded(); })) << "the ended thread kept the module";
  const double took = NowMsExact() - start;
  std::printf("the module went %.1f ms after the free\n", took);
  EXPECT_LT(took, 1000.0) << "the ended thread kept the module";
}

INSTANTIATE_TEST_SUITE_P(Windows, UnloadAfterAThreadEndedInsideItsOwnHook,
                         ::testing::Values(false, true), [](const auto& param) {
                           return std::string(param.param ? "Killed" : "ExitThread");
                         });

}  // namespace
