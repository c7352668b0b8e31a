// sleepy_dll.cpp - a DLL whose DllMain holds the loader lock: at load it
// sleeps for the milliseconds in the environment variable KORVAN_SLEEPY_MS
// (3000 when unset).
#include <windows.h>

#include <cstdlib>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    char text[16] = {};
    DWORD n = GetEnvironmentVariableA("KORVAN_SLEEPY_MS", text, sizeof text);
    Sleep(n > 0 && n < sizeof text ? std::strtoul(text, nullptr, 10) : 3000);
  }
  return TRUE;
}
