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
constexpr int kCycles = 200;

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
};

class Unload : public ::testing::TestWithParam<UnloadCase> {};

// A thread sends and posts its own window messages and pumps them without
// pause (or blocks, or is inside a delivery) while this thread loads the module, schedules a sent
// 5 ms message to that window, waits for two deliveries, deletes, frees the
// module until it is gone and fences its range; then it sends and posts the
// window a message that the thread handles, with nothing of the library's
// left to run. 200 times.
TEST_P(Unload, NeverLeavesItsCodeToCall) {
  const While what = GetParam().what;
  std::atomic<unsigned> deliveries{0}, after{0};
  std::atomic<bool> stop{false}, blocked{false};
  HANDLE release = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<HWND> target{nullptr};
  std::thread windowThread([&] {
    TestWindow w;
    w.onDelivery = [&](TestWindow& self, const Delivery& d) {
      self.log.clear();
      if (d.message == WM_AFTER) ++after;
      if (d.message != WM_TICK || ++deliveries != 2) return;
      if (what == While::IsInsideADelivery) Sleep(30);
    };
    MakeWindow(w);
    target = w.hwnd;
    MSG msg;
    while (!stop) {
      if (what == While::IsBlocked && deliveries >= 2 && !blocked) {
        blocked = true;
        WaitForSingleObject(release, 10000);
      }
      // Its own messages, sent and posted, keep every hook of the thread
      // called without pause.
      SendMessageW(w.hwnd, WM_BUSY, 0, 0);
      PostMessageW(w.hwnd, WM_BUSY, 0, 0);
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    DestroyWindow(w.hwnd);
  });
  while (target.load() == nullptr) Sleep(1);
  Fence fence;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    HMODULE hModule = LoadLibraryW(L"KORVAN.DLL");
    ASSERT_NE(hModule, nullptr);
    KORVANCLIENT client;
    ASSERT_TRUE(BindKorvanClient(hModule, &client, nullptr));
    void* base = hModule;
    const SIZE_T size = Fence::ImageSize(hModule);
    deliveries = 0;
    blocked = false;
    HSCHEDULE h = client.lpfnScheduleMessage(target, WM_TICK, 0, 0, 5, 0);
    ASSERT_NE(h, 0);
    ASSERT_TRUE(WaitFor(2000, [&] { return deliveries >= 2; })) << "no deliveries";
    EXPECT_EQ(client.lpfnDeleteScheduledMessage(h), 1);
    FreeLibrary(hModule);
    if (what == While::IsBlocked) {
      ASSERT_TRUE(WaitFor(2000, [&] { return blocked.load(); }));
      Sleep(20);
      SetEvent(release);
    }
    ASSERT_TRUE(WaitFor(3000, [] { return !ModuleLoaded(); })) << "the module stayed loaded";
    fence.Add(base, size);
    ASSERT_EQ(Fence::staleCalls.load(), 0) << "a thread called into a freed load";
    const unsigned afterBefore = after;
    DWORD_PTR result = 0;
    EXPECT_NE(SendMessageTimeoutW(target, WM_AFTER, 0, 0, SMTO_NORMAL, 2000, &result), 0);
    PostMessageW(target, WM_AFTER, 0, 0);
    EXPECT_TRUE(WaitFor(2000, [&] { return after >= afterBefore + 2; }));
  }
  std::printf("%d cycles, %d freed ranges fenced, %d calls into them\n", kCycles,
              Fence::count.load(), Fence::staleCalls.load());
  EXPECT_GE(Fence::count.load(), kCycles / 2);
  EXPECT_EQ(Fence::staleCalls.load(), 0) << "a thread called into a freed load";
  stop = true;
  windowThread.join();
  CloseHandle(release);
}

INSTANTIATE_TEST_SUITE_P(Windows, Unload,
                         ::testing::Values(UnloadCase{"WhileItPumps", While::Pumps},
                                           UnloadCase{"WhileItIsBlocked", While::IsBlocked},
                                           UnloadCase{"WhileItIsInsideADelivery",
                                                      While::IsInsideADelivery}),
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

}  // namespace
