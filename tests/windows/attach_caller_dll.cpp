// attach_caller_dll.cpp - a DLL whose DllMain, holding the loader lock,
// makes the process's first ScheduleMessage: to the window whose handle is
// in the environment variable KORVAN_ATTACH_HWND (hexadecimal), posted,
// every 20 ms. KORVAN.DLL is loaded already. AttachCallResult gives the
// handle and how long the call took, in milliseconds.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "korvan/client.h"

namespace {

HSCHEDULE hCalled = 0;
double msTaken = -1;

double NowMs() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

}  // namespace

extern "C" __declspec(dllexport) void AttachCallResult(HSCHEDULE* phSchedule, double* pmsTaken) {
  *phSchedule = hCalled;
  *pmsTaken = msTaken;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  char text[32] = {};
  const DWORD n = GetEnvironmentVariableA("KORVAN_ATTACH_HWND", text, sizeof text);
  HMODULE hKorvan = GetModuleHandleW(L"KORVAN.DLL");
  if (n == 0 || n >= sizeof text || hKorvan == nullptr) return TRUE;
  auto lpfnSchedule = reinterpret_cast<PFNSCHEDULEMESSAGE>(
      reinterpret_cast<void (*)()>(GetProcAddress(hKorvan, MAKEINTRESOURCEA(10))));
  if (lpfnSchedule == nullptr) return TRUE;
  const auto hwnd =
      reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(text, nullptr, 16)));
  const double start = NowMs();
  hCalled = lpfnSchedule(hwnd, WM_APP + 1, 0, 0, 20, SCHEDULE_POST);
  msTaken = NowMs() - start;
  return TRUE;
}
