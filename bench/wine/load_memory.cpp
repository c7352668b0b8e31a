// load_memory.cpp - what loading KORVAN.DLL costs a process in memory: its
// working set just before LoadLibrary and just after, and after the first
// delivery of a schedule (the first ScheduleMessage starts the library's
// thread).
// One load per run; run it a few times, in a fresh process each.
//
//   korvan-bench-load.exe [path of the DLL]     CSV on stdout, in KiB
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdio>

#include "korvan/client.h"

namespace {

SIZE_T WorkingSet() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.WorkingSetSize;
}

long long KiB(SIZE_T after, SIZE_T before) {
  return (static_cast<long long>(after) - static_cast<long long>(before)) / 1024;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* path = argc > 1 ? argv[1] : L"KORVAN.DLL";
  HWND hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  const SIZE_T before = WorkingSet();
  HMODULE hModule = LoadLibraryW(path);
  const SIZE_T loaded = WorkingSet();
  KORVANCLIENT client;
  if (hModule == nullptr || hwnd == nullptr || !BindKorvanClient(hModule, &client, nullptr)) {
    std::fprintf(stderr, "korvan-bench-load: could not load %ls\n", path);
    return 1;
  }
  HSCHEDULE h = client.lpfnScheduleMessage(hwnd, WM_APP, 0, 0, 10, SCHEDULE_POST);
  // The first delivery, waited for at most 2 s.
  const DWORD dwStart = GetTickCount();
  MSG msg;
  while (!PeekMessageW(&msg, hwnd, WM_APP, WM_APP, PM_REMOVE) && GetTickCount() - dwStart < 2000)
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  const SIZE_T delivered = WorkingSet();
  client.lpfnDeleteScheduledMessage(h);
  std::printf("what,working_set_kib\n");
  std::printf("load,%lld\n", KiB(loaded, before));
  std::printf("load_and_first_delivery,%lld\n", KiB(delivered, before));
  FreeLibrary(hModule);
  return 0;
}
