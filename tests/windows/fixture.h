// fixture.h - what the Wine tests of KORVAN.DLL share: the DLL loaded by
// name and bound by ordinal, message-only test windows that log what they
// get, message loops with a bound, and the performance counter as the
// tests' clock. Times are real, so the checks allow for a real clock.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvan/client.h"
#include "tests/windows/private_bytes.h"

namespace korvan_test {

using SCHEDULEPROC = PFNSCHEDULEMESSAGE;
using DELETEPROC = PFNDELETESCHEDULEDMESSAGE;
using INSCHEDULEDPROC = PFNINSCHEDULEDMESSAGE;
using TIMERFUNCPROC = uint16_t (*)(HWND, UINT, int16_t, DWORD);

constexpr UINT WM_TICK = WM_APP + 1;

// The performance counter in milliseconds: the tests' clock (GetTickCount
// moves in steps of the system tick).
inline double NowMsExact() {
  static const double perMs = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / perMs;
}
inline DWORD NowMs() { return static_cast<DWORD>(static_cast<unsigned long long>(NowMsExact())); }

// The message being dispatched from a queue by Pump(), if any: a delivery
// that does not match it was sent, not posted.
inline thread_local const MSG* pDispatching = nullptr;

struct Delivery {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD dwTick;
  double msAt;  // dwTick with its fraction
  bool bFromQueue;
  KORVAN_BOOL bInScheduled;
  DWORD dwThread;
};

struct TestWindow;
using Handler = std::function<void(TestWindow&, const Delivery&)>;

struct TestWindow {
  HWND hwnd = nullptr;
  std::vector<Delivery> log;
  Handler onDelivery;
  INSCHEDULEDPROC lpfnInScheduled = nullptr;

  size_t Count(UINT message) const {
    size_t n = 0;
    for (const auto& d : log) n += d.message == message;
    return n;
  }
};

inline LRESULT CALLBACK TestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* pcs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pcs->lpCreateParams));
  }
  auto* pWindow = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // WM_SETTEXT is logged, and then set as usual: a data-carrying message.
  if (pWindow != nullptr && (message >= WM_APP || message == WM_SETTEXT)) {
    bool bFromQueue =
        pDispatching != nullptr && pDispatching->hwnd == hwnd && pDispatching->message == message;
    const double msAt = NowMsExact();
    Delivery d{message,
               wParam,
               lParam,
               static_cast<DWORD>(static_cast<unsigned long long>(msAt)),
               msAt,
               bFromQueue,
               pWindow->lpfnInScheduled ? pWindow->lpfnInScheduled() : -1,
               GetCurrentThreadId()};
    pWindow->log.push_back(d);
    if (pWindow->onDelivery) pWindow->onDelivery(*pWindow, d);
    if (message == WM_SETTEXT) return DefWindowProcW(hwnd, message, wParam, lParam);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

inline const wchar_t* TestClass() {
  static const wchar_t* name = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = TestProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KorvanTestWindow";
    RegisterClassW(&wc);
    return L"KorvanTestWindow";
  }();
  return name;
}

inline HWND MakeWindow(TestWindow& w) {
  w.hwnd = CreateWindowExW(0, TestClass(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           GetModuleHandleW(nullptr), &w);
  return w.hwnd;
}

// The library's own windows on a thread: message-only STATIC windows of
// that thread (the test makes none), found as any program can find them.
inline std::vector<HWND> LibraryWindowsOf(DWORD threadId) {
  std::vector<HWND> found;
  for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, L"Static", nullptr); w != nullptr;
       w = FindWindowExW(HWND_MESSAGE, w, L"Static", nullptr))
    if (GetWindowThreadProcessId(w, nullptr) == threadId) found.push_back(w);
  return found;
}

// A WH_CBT hook of the client's on the calling thread that refuses every
// STATIC window made there, the library's among them: the thread keeps the
// library's hook.
inline LRESULT CALLBACK RefuseStaticWindows(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    wchar_t name[16] = {};
    GetClassNameW(reinterpret_cast<HWND>(wParam), name, 16);
    if (_wcsicmp(name, L"Static") == 0) return 1;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}
inline HHOOK RefuseLibraryWindows() {
  return SetWindowsHookExW(WH_CBT, &RefuseStaticWindows, nullptr, GetCurrentThreadId());
}

struct PumpStats {
  unsigned timerMessages = 0;  // WM_TIMER for the thread: the library arms none
};

// Runs this thread's message loop for `ms` milliseconds, or until `until`
// holds after a dispatch.
inline PumpStats Pump(DWORD ms, const std::function<bool()>& until = {}) {
  PumpStats stats;
  DWORD dwStart = NowMs();
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_TIMER && msg.hwnd == nullptr) ++stats.timerMessages;
      // Messages for the thread, not a window, are none of the test's; a
      // hostile process posts them (WM_TIMER with a callback address among
      // them), so they are never dispatched.
      if (msg.hwnd == nullptr) continue;
      const MSG* pOuter = pDispatching;
      pDispatching = &msg;
      DispatchMessageW(&msg);
      pDispatching = pOuter;
      if (until && until()) return stats;
      if (NowMs() - dwStart >= ms) return stats;  // a queue that never empties
    }
    // Sent messages from other threads are handled inside PeekMessage.
    if (until && until()) return stats;
    DWORD dwElapsed = NowMs() - dwStart;
    if (dwElapsed >= ms) return stats;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - dwElapsed, QS_ALLINPUT);
  }
}

inline std::vector<DWORD> Gaps(const std::vector<Delivery>& log) {
  std::vector<DWORD> gaps;
  for (size_t i = 1; i < log.size(); ++i) gaps.push_back(log[i].dwTick - log[i - 1].dwTick);
  return gaps;
}

inline std::string Describe(const std::vector<DWORD>& gaps) {
  std::string s;
  for (DWORD g : gaps) s += std::to_string(g) + " ";
  return s;
}

template <class PROC>
inline PROC Bind(HMODULE hModule, WORD wOrdinal) {
  return reinterpret_cast<PROC>(
      reinterpret_cast<void (*)()>(GetProcAddress(hModule, MAKEINTRESOURCEA(wOrdinal))));
}

// korvan_hostile.exe, started with `arguments`; Finish pumps this thread
// until it ends or `limitMs` have passed, then kills it if it is still
// there. The exit code, or -1 when it could not start or was killed.
struct Hostile {
  PROCESS_INFORMATION pi{};
  bool started = false;

  explicit Hostile(const std::wstring& arguments) {
    wchar_t szPath[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    if (n == 0) return;
    std::wstring path(szPath, n);
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"korvan_hostile.exe";
    std::wstring command = L"\"" + path + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started = CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi) != 0;
  }
  long Finish(DWORD limitMs) {
    if (!started) return -1;
    const DWORD start = NowMs();
    while (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT && NowMs() - start < limitMs)
      Pump(20);
    DWORD exitCode = 0;
    long result = -1;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(pi.hProcess, &exitCode))
      result = static_cast<long>(exitCode);
    else
      TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    started = false;
    return result;
  }
  ~Hostile() { Finish(0); }
};

class Korvan : public ::testing::Test {
 protected:
  void SetUp() override {
    hModule = LoadLibraryW(L"KORVAN.DLL");
    ASSERT_NE(hModule, nullptr) << "LoadLibrary failed: " << GetLastError();
    KORVANCLIENT client;
    ASSERT_TRUE(BindKorvanClient(hModule, &client, nullptr));
    Schedule = client.lpfnScheduleMessage;
    Delete = client.lpfnDeleteScheduledMessage;
    InScheduled = client.lpfnInScheduledMessage;
    EXPECT_EQ(InScheduled(), 0);
  }

  void TearDown() override {
    if (hModule != nullptr) FreeLibrary(hModule);
    for (auto& w : windows)
      if (w->hwnd != nullptr && IsWindow(w->hwnd)) DestroyWindow(w->hwnd);
    Pump(0);
  }

  TestWindow& NewWindow(Handler onDelivery = {}) {
    windows.push_back(std::make_unique<TestWindow>());
    TestWindow& w = *windows.back();
    w.onDelivery = std::move(onDelivery);
    w.lpfnInScheduled = InScheduled;
    EXPECT_NE(MakeWindow(w), nullptr);
    return w;
  }

  HMODULE hModule = nullptr;
  SCHEDULEPROC Schedule = nullptr;
  DELETEPROC Delete = nullptr;
  INSCHEDULEDPROC InScheduled = nullptr;
  std::vector<std::unique_ptr<TestWindow>> windows;
};

}  // namespace korvan_test
