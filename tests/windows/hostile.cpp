// hostile.cpp - another process on the same desktop doing what it can to a
// client of KORVAN.DLL: it looks for the library's windows, sends and posts
// them messages that carry a code address (ExitProcess, argument 77), and
// posts every thread of the client that same message, WM_TIMER with a
// callback address, WM_QUIT and random messages with random parameters.
//
//   korvan_hostile <client process id> [random messages per thread] [seed]
//   korvan_hostile flood <client process id> <thread to spare> <milliseconds>
//   korvan_hostile window <block ms> <run ms>
//   korvan_hostile pair <block ms> <run ms>
//
// The flood: four threads post thread messages to every thread of the
// client but the one spared (the test's own, which must pump), as fast as
// they can, for the given time; exit code 0.
//
// The window: a message-only window of class KorvanRemoteWindow that a
// client schedules deliveries to from its own process. On the first
// WM_APP + 1 or WM_SETTEXT it gets, its thread blocks for the given time;
// it pumps for the run's time in all and exits with the number of such
// messages it got.
//
// The pair: two such windows, each on its own thread, of classes
// KorvanRemoteBlocked (blocks on its first message as above) and
// KorvanRemoteAnswering (answers every one); it exits with the number of
// messages the blocked one got in the 50 ms after it came back, or 101 when
// either window got too few for that number to mean anything.
//
// Exit code: how many windows of the client it found that are not the test's
// own (class KorvanTestWindow), so 0 when the library shows none; 100 on a
// bad command line or when the client cannot be found.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr UINT WM_OLD_GATECALL = WM_USER + 0x4B;

struct Target {
  DWORD dwProcess;
  std::vector<HWND> windows;
};

bool IsTestWindow(HWND hwnd) {
  wchar_t szClass[64] = {};
  GetClassNameW(hwnd, szClass, 64);
  return std::wcscmp(szClass, L"KorvanTestWindow") == 0;
}

// The library's own windows on the client's threads: message-only STATIC
// windows (the test makes none).
bool IsLibrarysWindow(HWND hwnd) {
  wchar_t szClass[64] = {};
  GetClassNameW(hwnd, szClass, 64);
  return _wcsicmp(szClass, L"Static") == 0;
}

void Consider(Target& target, HWND hwnd) {
  DWORD dwProcess = 0;
  GetWindowThreadProcessId(hwnd, &dwProcess);
  if (dwProcess == target.dwProcess && !IsTestWindow(hwnd)) target.windows.push_back(hwnd);
}

BOOL CALLBACK OnTopLevel(HWND hwnd, LPARAM lParam) {
  Consider(*reinterpret_cast<Target*>(lParam), hwnd);
  return TRUE;
}

std::vector<DWORD> ThreadsOf(DWORD dwProcess) {
  std::vector<DWORD> threads;
  HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (hSnap == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL b = Thread32First(hSnap, &te); b; b = Thread32Next(hSnap, &te))
    if (te.th32OwnerProcessID == dwProcess) threads.push_back(te.th32ThreadID);
  CloseHandle(hSnap);
  return threads;
}

}  // namespace

int Flood(DWORD process, DWORD spared, DWORD ms) {
  std::vector<DWORD> threads = ThreadsOf(process);
  if (threads.empty()) return 100;
  std::erase(threads, spared);
  std::atomic<unsigned long> posted{0};
  const ULONGLONG end = GetTickCount64() + ms;
  std::vector<std::thread> flooders;
  for (int i = 0; i < 4; ++i) {
    flooders.emplace_back([&, i] {
      for (UINT n = 0; GetTickCount64() < end; ++n)
        for (DWORD thread : threads)
          posted += PostThreadMessageW(thread, WM_USER + ((n + i) & 0xFF), n, i) != 0;
    });
  }
  for (auto& flooder : flooders) flooder.join();
  std::printf("hostile: %lu thread messages posted to %zu threads in %lu ms\n", posted.load(),
              threads.size(), static_cast<unsigned long>(ms));
  return 0;
}

// Per window thread: one window each.
struct RemoteState {
  unsigned deliveries = 0;
  DWORD blockMs = 0;
  ULONGLONG pumpsAgainAt = 0;   // when its thread came back from the block
  unsigned soonAfterBlock = 0;  // deliveries in the 50 ms after that
};
thread_local RemoteState remote;

ULONGLONG NowMs() {
  LARGE_INTEGER frequency, count;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&count);
  return static_cast<ULONGLONG>(count.QuadPart * 1000 / frequency.QuadPart);
}

LRESULT CALLBACK RemoteProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP + 1 || message == WM_SETTEXT) {
    if (remote.deliveries++ == 0 && remote.blockMs != 0) {
      Sleep(remote.blockMs);
      remote.pumpsAgainAt = NowMs();
    } else if (remote.pumpsAgainAt != 0 && NowMs() - remote.pumpsAgainAt < 50) {
      ++remote.soonAfterBlock;
    }
    if (message == WM_APP + 1) return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// False when the window could not be made.
bool RemoteWindow(const wchar_t* className, DWORD blockMs, DWORD runMs) {
  remote.blockMs = blockMs;
  WNDCLASSW wc{};
  wc.lpfnWndProc = RemoteProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className;
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
  if (hwnd == nullptr) return false;
  const ULONGLONG end = GetTickCount64() + runMs;
  for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
  }
  DestroyWindow(hwnd);
  return true;
}

// Two window threads: one blocks on its first delivery, the other answers
// every one. Exit code: what the blocked one got in the 50 ms after it came
// back; 101 when either got too few for that to tell anything.
int RemotePair(DWORD blockMs, DWORD runMs) {
  unsigned answered = 0;
  std::thread answering([&] {
    if (RemoteWindow(L"KorvanRemoteAnswering", 0, runMs)) answered = remote.deliveries;
  });
  const bool made = RemoteWindow(L"KorvanRemoteBlocked", blockMs, runMs);
  answering.join();
  if (!made) return 100;
  std::printf(
      "hostile: the answering window got %u, the blocked one %u, %u of them in the 50 ms "
      "after it came back\n",
      answered, remote.deliveries, remote.soonAfterBlock);
  if (answered < 10 || remote.deliveries < 3) return 101;
  return static_cast<int>(remote.soonAfterBlock);
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  if (std::wcscmp(argv[1], L"window") == 0) {
    if (argc < 4) return 100;
    if (!RemoteWindow(L"KorvanRemoteWindow", static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)),
                      static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10))))
      return 100;
    return static_cast<int>(remote.deliveries);
  }
  if (std::wcscmp(argv[1], L"pair") == 0) {
    if (argc < 4) return 100;
    return RemotePair(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)),
                      static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
  }
  if (std::wcscmp(argv[1], L"flood") == 0) {
    if (argc < 5) return 100;
    return Flood(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)),
                 static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)),
                 static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)));
  }
  Target target{static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)), {}};
  unsigned nRandom = argc > 2 ? static_cast<unsigned>(std::wcstoul(argv[2], nullptr, 10)) : 200;
  unsigned uSeed = argc > 3 ? static_cast<unsigned>(std::wcstoul(argv[3], nullptr, 10)) : 1;
  std::vector<DWORD> threads = ThreadsOf(target.dwProcess);
  if (threads.empty()) return 100;

  auto lpExit =
      reinterpret_cast<WPARAM>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ExitProcess"));
  std::mt19937_64 rng(uSeed);

  // Windows: message-only ones (where the library's gate used to be) and
  // top-level ones.
  for (HWND hwnd = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); hwnd != nullptr;
       hwnd = FindWindowExW(HWND_MESSAGE, hwnd, nullptr, nullptr))
    Consider(target, hwnd);
  EnumWindows(&OnTopLevel, reinterpret_cast<LPARAM>(&target));
  // The library's own carrier, which only makes it look at its table, sent
  // and posted to the client's windows, and posted to its threads.
  const UINT trigger = RegisterWindowMessageW(L"KorvanDeliveryPending");
  constexpr LPARAM kCarrierTag = 0x4B4F52;
  for (HWND hwnd = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); hwnd != nullptr;
       hwnd = FindWindowExW(HWND_MESSAGE, hwnd, nullptr, nullptr)) {
    DWORD process = 0;
    GetWindowThreadProcessId(hwnd, &process);
    if (process != target.dwProcess) continue;
    for (int i = 0; i < 50; ++i) {
      SendNotifyMessageW(hwnd, WM_NULL, trigger, kCarrierTag);
      PostMessageW(hwnd, WM_NULL, trigger, kCarrierTag);
    }
  }
  // Every window of the client's that is not the test's own (the library's
  // windows are), closed, and sent and posted whatever comes.
  size_t nLibrarys = 0;
  for (HWND hwnd : target.windows) {
    DWORD_PTR uResult = 0;
    nLibrarys += IsLibrarysWindow(hwnd);
    SendMessageTimeoutW(hwnd, WM_CLOSE, 0, 0, SMTO_NORMAL, 500, &uResult);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    SendMessageTimeoutW(hwnd, WM_OLD_GATECALL, lpExit, 77, SMTO_NORMAL, 500, &uResult);
    SendMessageTimeoutW(hwnd, WM_OLD_GATECALL, 0x1000, 77, SMTO_NORMAL, 500, &uResult);
    for (unsigned i = 0; i < nRandom; ++i)
      PostMessageW(hwnd, WM_USER + static_cast<UINT>(rng() % 0x7C00), static_cast<WPARAM>(rng()),
                   static_cast<LPARAM>(rng()));
  }

  // Every thread of the client, the library's own among them.
  unsigned nPosted = 0;
  for (DWORD dwThread : threads) {
    nPosted += PostThreadMessageW(dwThread, WM_OLD_GATECALL, lpExit, 77) != 0;
    nPosted += PostThreadMessageW(dwThread, WM_OLD_GATECALL, 0x1000, 77) != 0;
    nPosted += PostThreadMessageW(dwThread, WM_TIMER, 1, static_cast<LPARAM>(lpExit)) != 0;
    nPosted += PostThreadMessageW(dwThread, WM_QUIT, 77, 0) != 0;
    nPosted += PostThreadMessageW(dwThread, WM_NULL, trigger, kCarrierTag) != 0;
    for (unsigned i = 0; i < nRandom; ++i)
      nPosted += PostThreadMessageW(dwThread, static_cast<UINT>(rng() % 0x10000),
                                    static_cast<WPARAM>(rng()), static_cast<LPARAM>(rng())) != 0;
  }
  std::printf(
      "hostile: %zu windows of the client's library, %zu of them message-only STATIC windows, %zu "
      "threads, %u thread messages posted\n",
      target.windows.size(), nLibrarys, threads.size(), nPosted);
  // Any other window of the client's is one the library should not have.
  return static_cast<int>(target.windows.size() - nLibrarys);
}
