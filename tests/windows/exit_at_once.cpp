// exit_at_once.cpp - a client that ends its process right after its first
// call: it links KORVAN.DLL by its import library, schedules a posted
// message to a window of its own and calls ExitProcess(42) at once. Any
// other status (a crash under Wine ends the process with its signal) means
// the process did not leave as the client said; 3: the schedule failed.
// It says "main" first, so that a run Wine did not start is told apart.
#include <windows.h>

#include "korvan/korvan.h"

int main() {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "main\n", 5, &written, nullptr);
  HWND hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  const HSCHEDULE h = ScheduleMessage(hwnd, WM_APP, 0, 0, 10, SCHEDULE_POST);
  ExitProcess(h != 0 ? 42 : 3);
}
