// KORVAN.DLL loaded and freed over and over, as a program does with a
// plug-in: every load must give back what it took. Each case runs in a
// process of its own (CTest runs one case per process), warms up with
// cycles of the same kind until the process has settled, so that what the
// process and Wine set up once is not counted, and then measures the
// process's private bytes and handle count around the cycles.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvan/client.h"
#include "tests/windows/private_bytes.h"

namespace {

using korvan_test::PrivateBytes;

constexpr UINT WM_TICK = WM_APP + 1;
// Warm-up: batches of this many cycles until one leaves the private bytes as
// they were, at most kMostWarmUpBatches. (Wine sometimes commits a few
// hundred KiB of its own once, shortly after the process starts.)
constexpr int kWarmUpBatchCycles = 10;
constexpr int kMostWarmUpBatches = 30;
constexpr SIZE_T kMostGrowthBytes = 64 * 1024;

// One entry of the system's handle table (SystemHandleInformation), as
// NtQuerySystemInformation lays it out.
struct SystemHandle {
  ULONG ulProcessId;
  BYTE bObjectType;
  BYTE bFlags;
  USHORT wHandle;
  PVOID pObject;
  ACCESS_MASK access;
};
struct SystemHandles {
  ULONG ulCount;
  SystemHandle handles[1];
};
using NTQUERYSYSTEMINFORMATION = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// The handles this process holds: GetProcessHandleCount, or where that
// answers 0 (Wine 8 does not count), this process's entries in the system's
// handle table.
DWORD HandleCount() {
  DWORD dwHandles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &dwHandles) && dwHandles != 0) return dwHandles;
  auto lpfnQuery = reinterpret_cast<NTQUERYSYSTEMINFORMATION>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (lpfnQuery == nullptr) return 0;
  std::vector<BYTE> buffer(64 * 1024);
  LONG status;
  while ((status = lpfnQuery(kSystemHandleInformation, buffer.data(),
                             static_cast<ULONG>(buffer.size()), nullptr)) ==
         kStatusInfoLengthMismatch)
    buffer.resize(buffer.size() * 2);
  if (status != 0) return 0;
  const auto* pTable = reinterpret_cast<const SystemHandles*>(buffer.data());
  for (ULONG i = 0; i < pTable->ulCount; ++i)
    dwHandles += pTable->handles[i].ulProcessId == GetCurrentProcessId();
  return dwHandles;
}

// The threads of this process.
DWORD ThreadCount() {
  HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (hSnapshot == INVALID_HANDLE_VALUE) return 0;
  DWORD dwThreads = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL bMore = Thread32First(hSnapshot, &entry); bMore;
       bMore = Thread32Next(hSnapshot, &entry))
    dwThreads += entry.th32OwnerProcessID == GetCurrentProcessId();
  CloseHandle(hSnapshot);
  return dwThreads;
}

// Waits at most dwMs, pumping this thread's messages, until fnDone holds.
template <class DONE>
bool WaitFor(DWORD dwMs, DONE fnDone) {
  const DWORD dwStart = GetTickCount();
  while (!fnDone()) {
    if (GetTickCount() - dwStart >= dwMs) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
  return true;
}

class LoadCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A message-only window whose posted deliveries are taken from the
    // queue, never dispatched.
    hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(hwnd, nullptr);
  }

  void TearDown() override { DestroyWindow(hwnd); }

  // One load and unload; with bSchedule a 10 ms posted schedule is made,
  // delivered once and deleted in between. Returns once the module is gone
  // and the library's thread, which holds it while a timer is armed, has
  // ended (with the callback after the delete): until then its stack is
  // still there.
  void Cycle(bool bSchedule) {
    const DWORD dwThreads = bSchedule ? ThreadCount() : 0;
    HMODULE hModule = LoadLibraryW(L"KORVAN.DLL");
    ASSERT_NE(hModule, nullptr) << "LoadLibrary failed: " << GetLastError();
    if (bSchedule) {
      KORVANCLIENT client;
      ASSERT_TRUE(BindKorvanClient(hModule, &client, nullptr));
      HSCHEDULE h = client.lpfnScheduleMessage(hwnd, WM_TICK, 0, 0, 10, SCHEDULE_POST);
      ASSERT_NE(h, 0);
      MSG msg;
      EXPECT_TRUE(WaitFor(2000, [&] {
        return PeekMessageW(&msg, hwnd, WM_TICK, WM_TICK, PM_REMOVE) != 0;
      })) << "no delivery";
      EXPECT_EQ(client.lpfnDeleteScheduledMessage(h), 1);
    }
    FreeLibrary(hModule);
    ASSERT_TRUE(WaitFor(2000, [] { return GetModuleHandleW(L"KORVAN.DLL") == nullptr; }))
        << "the module stayed loaded";
    if (bSchedule) {
      ASSERT_TRUE(WaitFor(2000, [&] { return ThreadCount() <= dwThreads; }))
          << "the library's thread did not end";
    }
  }

  // Runs `cycles` cycles after the warm-up; what the process grew by in
  // private bytes and handles.
  void Measure(bool bSchedule, int cycles, SSIZE_T& growthBytes, LONG& growthHandles) {
    HandleCount();  // what counting them takes is taken before the measurement
    for (int batch = 0; batch < kMostWarmUpBatches; ++batch) {
      const SIZE_T bytesAtStart = PrivateBytes();
      for (int i = 0; i < kWarmUpBatchCycles; ++i) ASSERT_NO_FATAL_FAILURE(Cycle(bSchedule));
      if (PrivateBytes() == bytesAtStart) break;
    }
    const DWORD dwHandlesBefore = HandleCount();
    const SIZE_T bytesBefore = PrivateBytes();
    ASSERT_NE(bytesBefore, 0u) << "the system reports no private bytes";
    ASSERT_NE(dwHandlesBefore, 0u) << "the system reports no handles";
    for (int i = 0; i < cycles; ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i));
      ASSERT_NO_FATAL_FAILURE(Cycle(bSchedule));
    }
    growthBytes = static_cast<SSIZE_T>(PrivateBytes() - bytesBefore);
    growthHandles = static_cast<LONG>(HandleCount() - dwHandlesBefore);
  }

  // 200 cycles grow the process by less than 64 KiB in all and leave no
  // handle behind.
  void ExpectTwoHundredLeakNothing(bool bSchedule) {
    SSIZE_T growthBytes = 0;
    LONG growthHandles = 0;
    ASSERT_NO_FATAL_FAILURE(Measure(bSchedule, 200, growthBytes, growthHandles));
    std::printf("200 cycles: private bytes %+lld, handles %+ld\n",
                static_cast<long long>(growthBytes), static_cast<long>(growthHandles));
    EXPECT_LT(growthBytes, static_cast<SSIZE_T>(kMostGrowthBytes));
    EXPECT_LE(growthHandles, 0);
  }

  HWND hwnd = nullptr;
};

// The DLL's run-time keeps no pool or thread data past its unload, and the
// heap's memory goes with it.
TEST_F(LoadCycles, TwoHundredBareCyclesLeakNothing) { ExpectTwoHundredLeakNothing(false); }

// The library's thread, started by the schedule and ended after its delete,
// leaves nothing either.
TEST_F(LoadCycles, TwoHundredCyclesWithAScheduleLeakNothing) { ExpectTwoHundredLeakNothing(true); }

// The module's detach gives back what its attach took (the host's event,
// among others): 100 bare cycles leave the handle count as it was.
TEST_F(LoadCycles, HundredCyclesKeepTheHandleCount) {
  SSIZE_T growthBytes = 0;
  LONG growthHandles = 0;
  ASSERT_NO_FATAL_FAILURE(Measure(false, 100, growthBytes, growthHandles));
  EXPECT_EQ(growthHandles, 0) << "handles left behind by 100 loads and unloads";
}

}  // namespace

namespace {

// A load commits the records' first 8192 bytes and nothing else of the
// store: LoadLibrary adds 8 KiB to the private bytes of a process that has
// not loaded the module before (Wine 8, both architectures); the table's
// first step (64 KiB) waits for the first record. The bound lies halfway.
TEST(FirstLoad, CommitsOnlyWhatTheHeapStartsWith) {
  constexpr SIZE_T kMostAddedBytes = (8 + 32) * 1024;
  const SIZE_T before = PrivateBytes();
  HMODULE hModule = LoadLibraryW(L"KORVAN.DLL");
  ASSERT_NE(hModule, nullptr);
  const SIZE_T after = PrivateBytes();
  std::printf("LoadLibrary added %lld KiB of private bytes\n",
              static_cast<long long>(after - before) / 1024);
  EXPECT_LT(after - before, kMostAddedBytes);
  FreeLibrary(hModule);
}

}  // namespace
