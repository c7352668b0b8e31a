// korvan-clock - a window whose text is updated by a scheduled message.
//
// Loads KORVAN.DLL by name, binds ScheduleMessage and DeleteScheduledMessage
// by ordinal and has WM_APP posted to the window every 250 ms; each delivery
// rewrites the window's text. Run with a number of milliseconds to have it
// close itself after that long (used for the screenshot).
#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "korvan/client.h"

namespace {

constexpr UINT WM_REFRESH = WM_APP;
constexpr UINT WM_CLOSE_LATER = WM_APP + 1;
// Sixteen bits wide because ScheduleMessage takes its period as a uint16_t; the same value also
// travels as wParam, so the window text shows the period it was given.
constexpr uint16_t kPeriod = 250;

// Set during WM_CREATE, which CreateWindowExW sends before it returns, so it is filled in before
// the first schedule is made.
HWND hwndText = nullptr;
unsigned nDeliveries = 0;
DWORD dwStarted = 0;

LRESULT CALLBACK ClockProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      hwndText = CreateWindowExW(0, L"STATIC", L"waiting for the first delivery",
                                 WS_CHILD | WS_VISIBLE | SS_CENTER, 10, 30, 380, 60, hwnd, nullptr,
                                 nullptr, nullptr);
      SendMessageW(hwndText, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                   TRUE);
      return 0;
    case WM_REFRESH: {
      ++nDeliveries;
      // Unsigned subtraction gives the right difference even if the tick count wraps past zero
      // between the two readings.
      DWORD dwElapsed = GetTickCount() - dwStarted;
      wchar_t szText[128];
      // Whole seconds and a zero-padded remainder: 1005 ms elapsed is shown as 1.005 s.
      std::swprintf(szText, 128, L"Scheduled message %u\nevery %u ms, %lu.%03lu s since start",
                    nDeliveries, static_cast<unsigned>(wParam),
                    static_cast<unsigned long>(dwElapsed / 1000),
                    static_cast<unsigned long>(dwElapsed % 1000));
      SetWindowTextW(hwndText, szText);
      wchar_t szTitle[64];
      std::swprintf(szTitle, 64, L"korvan-clock - %u", nDeliveries);
      SetWindowTextW(hwnd, szTitle);
      return 0;
    }
    case WM_CLOSE_LATER:
      // DestroyWindow sends WM_DESTROY before it returns; that posts the quit message which ends
      // the loop in wWinMain.
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      // Closing the window by hand lands here too: the default handling of WM_CLOSE destroys the
      // window, so both ways out meet in WM_DESTROY.
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int nCmdShow) {
  // Empty or non-numeric text parses as 0, which means no automatic close. The upper bound keeps
  // the later cast to uint16_t lossless.
  long nQuitAfter = std::wcstol(lpCmdLine, nullptr, 10);
  if (nQuitAfter < 0 || nQuitAfter > 0xFFFF) {
    MessageBoxW(nullptr, L"usage: korvan-clock [milliseconds until it closes, up to 65535]",
                L"korvan-clock", MB_ICONERROR);
    return 2;
  }
  HMODULE hKorvan = LoadLibraryW(L"KORVAN.DLL");
  KORVANCLIENT korvan;
  if (hKorvan == nullptr || !BindKorvanClient(hKorvan, &korvan, nullptr)) {
    MessageBoxW(nullptr, L"KORVAN.DLL could not be loaded", L"korvan-clock", MB_ICONERROR);
    return 1;
  }

  WNDCLASSW wc{};
  wc.lpfnWndProc = ClockProc;
  wc.hInstance = hInstance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  // A system colour stands in for a brush only as its index plus one.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = L"KorvanClock";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"korvan-clock", WS_OVERLAPPEDWINDOW, 40, 40,
                              420, 160, nullptr, nullptr, hInstance, nullptr);
  if (hwnd == nullptr) return 1;
  ShowWindow(hwnd, nCmdShow);
  UpdateWindow(hwnd);

  // Read before scheduling, so the elapsed time shown includes the wait for the first delivery.
  dwStarted = GetTickCount();
  HSCHEDULE hRefresh =
      korvan.lpfnScheduleMessage(hwnd, WM_REFRESH, kPeriod, 0, kPeriod, SCHEDULE_POST);
  HSCHEDULE hClose = 0;
  if (nQuitAfter > 0)
    hClose = korvan.lpfnScheduleMessage(hwnd, WM_CLOSE_LATER, 0, 0,
                                        static_cast<uint16_t>(nQuitAfter), SCHEDULE_POST);

  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with > 0 ends the loop on
  // both.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The deletes call through pointers into the module, so they must come before FreeLibrary.
  korvan.lpfnDeleteScheduledMessage(hRefresh);
  if (hClose != 0) korvan.lpfnDeleteScheduledMessage(hClose);
  FreeLibrary(hKorvan);
  return static_cast<int>(msg.wParam);
}
