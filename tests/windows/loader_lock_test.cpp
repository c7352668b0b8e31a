// The bound of a call holds from the first call (platform/win/win_host.cpp):
// nothing another thread holds, such as the loader lock, is waited for
// inside the library lock.
#include "tests/windows/fixture.h"

namespace {

using namespace korvan_test;

// Another thread loads a DLL whose DllMain sleeps 3 s, holding the loader
// lock. The first ScheduleMessage, which would start the library's thread,
// fails at the bound with ERROR_TIMEOUT and changes nothing; a call on a
// third thread returns within the bound. Once the loader lock is free, the
// next ScheduleMessage is delivered.
TEST_F(Korvan, FirstCallKeepsItsBoundWhileTheLoaderLockIsHeld) {
  TestWindow& w = NewWindow();
  // Threads are made, and seen running, before the loader lock is taken: a
  // new thread's start waits for it.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<double> thirdTook{-1};
  std::atomic<int> thirdResult{-1};
  std::atomic<bool> thirdRuns{false};
  std::thread third([&] {
    thirdRuns = true;
    WaitForSingleObject(go, 10000);
    Sleep(100);
    const double start = NowMsExact();
    thirdResult = Delete(0x1234);
    thirdTook = NowMsExact() - start;
  });
  while (!thirdRuns) Sleep(1);
  std::atomic<bool> loaded{false};
  std::atomic<double> loadedAt{0};
  const double testStart = NowMsExact();
  std::thread loader([&] {
    HMODULE sleepy = LoadLibraryW(L"korvan_sleepy.dll");
    loadedAt = NowMsExact() - testStart;
    loaded = sleepy != nullptr;
    if (sleepy != nullptr) FreeLibrary(sleepy);
  });
  Sleep(200);  // inside its DllMain by now
  SetEvent(go);
  const double start = NowMsExact();
  SetLastError(0);
  HSCHEDULE h = Schedule(w.hwnd, WM_TICK, 0, 0, 20, 0);
  const DWORD error = GetLastError();
  const double took = NowMsExact() - start;
  // A thread's end waits for the loader lock too: the third one is not
  // joined until the lock is free.
  while (thirdTook.load() < 0 && NowMsExact() - start < 5000) Sleep(1);
  const bool stillLoading = !loaded;
  third.join();
  loader.join();
  CloseHandle(go);
  ASSERT_TRUE(loaded.load()) << "korvan_sleepy.dll did not load";
  std::printf("first call: %.0f ms, handle %u; a third thread's call: %.0f ms; loaded at %.0f ms\n",
              took, h, thirdTook.load(), loadedAt.load());
  EXPECT_TRUE(stillLoading) << "the loader lock was free before the call ended";
  EXPECT_EQ(h, 0);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_GE(took, 900.0);
  EXPECT_LT(took, 2000.0) << "the call waited past its bound";
  EXPECT_EQ(thirdResult.load(), 0);
  EXPECT_LT(thirdTook.load(), 1500.0) << "a third thread's call waited past its bound";
  Pump(100);
  EXPECT_EQ(w.log.size(), 0u) << "the failed call left a schedule";

  h = Schedule(w.hwnd, WM_TICK, 0, 0, 20, 0);
  ASSERT_NE(h, 0);
  Pump(300);
  EXPECT_GE(w.log.size(), 5u);
  EXPECT_EQ(Delete(h), 1);
}

// A DllMain that makes the first ScheduleMessage holds the loader lock,
// which the library's thread needs to start: the call returns without
// waiting for it (it would wait the whole bound), and once the DllMain has
// returned the thread starts and delivers.
TEST_F(Korvan, FirstCallFromADllMainDoesNotWaitForTheThread) {
  TestWindow& w = NewWindow();
  char text[32];
  std::snprintf(text, sizeof text, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(w.hwnd)));
  SetEnvironmentVariableA("KORVAN_ATTACH_HWND", text);
  HMODULE caller = LoadLibraryW(L"korvan_attach_caller.dll");
  SetEnvironmentVariableA("KORVAN_ATTACH_HWND", nullptr);
  ASSERT_NE(caller, nullptr) << "korvan_attach_caller.dll did not load";
  using RESULTPROC = void (*)(HSCHEDULE*, double*);
  auto lpfnResult = reinterpret_cast<RESULTPROC>(
      reinterpret_cast<void (*)()>(GetProcAddress(caller, "AttachCallResult")));
  ASSERT_NE(lpfnResult, nullptr);
  HSCHEDULE h = 0;
  double took = -1;
  lpfnResult(&h, &took);
  std::printf("ScheduleMessage inside DllMain: handle %u, %.1f ms\n", h, took);
  ASSERT_NE(h, 0);
  EXPECT_GE(took, 0.0);
  EXPECT_LT(took, 500.0) << "the call waited, holding the loader lock, for the thread it started";
  Pump(5000, [&] { return w.Count(WM_TICK) >= 3; });
  EXPECT_GE(w.Count(WM_TICK), 3u);
  EXPECT_EQ(Delete(h), 1);
  FreeLibrary(caller);
}

}  // namespace
