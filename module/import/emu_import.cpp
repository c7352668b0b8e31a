// emu_import.cpp - KORVAN's import library on the emulated host (libkorvan.a).
//
// A client that calls ScheduleMessage, DeleteScheduledMessage and
// InScheduledMessage by name links this. The first call loads the module
// KORVAN through the host's loader and binds the three functions by ordinal
// (10, 11, 12), as the platform's loader resolved a program's imports; the
// module then stays loaded, with this one reference, until the process ends.
//
// When the module cannot be loaded or lacks an export, the call reports why
// on stderr (the module, the ordinal, the search path the loader used) and
// returns 0 or FALSE; nothing is bound, and the next call tries again, so a
// program that sets the module path later still gets there. The same report
// is not repeated on every call.
#include <cstdio>
#include <string>

#include "korvan/client.h"
#include "korvan/host.h"

namespace {

namespace host = korvan::host;

struct Imports {
  host::HMODULE hModule = 0;
  KORVANCLIENT client{};
  std::string lastReport;
};

Imports& TheImports() {
  static Imports imports;
  return imports;
}

const char* ExportName(std::uint16_t wOrdinal) {
  switch (wOrdinal) {
    case KORVAN_ORD_SCHEDULEMESSAGE:
      return "SCHEDULEMESSAGE";
    case KORVAN_ORD_DELETESCHEDULEDMESSAGE:
      return "DELETESCHEDULEDMESSAGE";
    case KORVAN_ORD_INSCHEDULEDMESSAGE:
      return "INSCHEDULEDMESSAGE";
    default:
      return "?";
  }
}

void Report(Imports& imports, const std::string& text) {
  if (text == imports.lastReport) return;
  imports.lastReport = text;
  std::fprintf(stderr, "korvan: %s\n", text.c_str());
}

// The bound functions, or nullptr when the module cannot be had.
const KORVANCLIENT* Bound(const char* caller) {
  // A call from a thread that is not the host's is refused in the program's
  // own terms, before the loader's services would name themselves.
  host::CheckThread(caller);
  Imports& imports = TheImports();
  // The program may have let every module go (a host Reset() after a
  // FreeModule of its own): bind again rather than call into an unmapped one.
  if (imports.hModule != 0 && host::GetModuleUsage(imports.hModule) > 0) return &imports.client;
  imports.hModule = 0;

  host::HMODULE hModule = host::LoadModule(KORVAN_MODULE_NAME);
  if (hModule == 0) {
    Report(imports, std::string(caller) + ": cannot load the module " KORVAN_MODULE_NAME ": " +
                        host::LastError() +
                        " (set KORVAN_MODULE_PATH to the folder that holds korvan.so)");
    return nullptr;
  }
  std::uint16_t wMissing = 0;
  if (!BindKorvanClient(hModule, &imports.client, &wMissing)) {
    std::string why = host::LastError();
    host::FreeModule(hModule);
    Report(imports, std::string(caller) + ": the module " KORVAN_MODULE_NAME " has no export @" +
                        std::to_string(wMissing) + " (" + ExportName(wMissing) + "): " + why);
    return nullptr;
  }
  imports.hModule = hModule;
  imports.lastReport.clear();
  return &imports.client;
}

}  // namespace

extern "C" {

HSCHEDULE KORVAN_API ScheduleMessage(KORVAN_HWND hwnd, KORVAN_UINT message, KORVAN_WPARAM wParam,
                                     KORVAN_LPARAM lParam, uint16_t wDelay, uint16_t wFlags) {
  const KORVANCLIENT* client = Bound("ScheduleMessage");
  return client ? client->lpfnScheduleMessage(hwnd, message, wParam, lParam, wDelay, wFlags) : 0;
}

KORVAN_BOOL KORVAN_API DeleteScheduledMessage(HSCHEDULE hEntry) {
  const KORVANCLIENT* client = Bound("DeleteScheduledMessage");
  return client ? client->lpfnDeleteScheduledMessage(hEntry) : 0;
}

KORVAN_BOOL KORVAN_API InScheduledMessage(void) {
  const KORVANCLIENT* client = Bound("InScheduledMessage");
  return client ? client->lpfnInScheduledMessage() : 0;
}

}  // extern "C"
