// emu_import.cpp - KORVAN's import library on the emulated host (libkorvan.a).
//
// A client that calls ScheduleMessage, DeleteScheduledMessage and
// InScheduledMessage by name links this. The first call loads the module
// KORVAN through the host's loader and binds the three functions by ordinal
// (10, 11, 12), as the platform's loader resolved a program's imports; the
// module then stays loaded, with this one reference, until the process ends
// or the host starts a new run: after a Reset() the next call lets this
// reference go and loads KORVAN afresh, so the new run starts from fresh
// static data, and when the program has let the module go itself the next
// call loads it again.
//
// Each call checks the binding with one comparison: the host's epoch, which
// moves on at every Reset() and every module's last FreeModule, against a
// thread-local copy taken when this thread last passed the host's thread
// check with the binding made. Only when the epoch has moved does a call look
// at the module again.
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
  std::uint64_t run = 0;  // the host's run the module was loaded in
  KORVANCLIENT client{};
  std::string lastReport;
};

// The host's epoch at which this thread last found the binding good. In the
// initial-exec model, as the host's own copy: a dynamic one is a call to look
// it up, which would make every call save its arguments around it.
[[gnu::tls_model("initial-exec")]] constinit thread_local std::uint64_t tBoundEpoch = 0;

Imports gImports;
Imports& TheImports() { return gImports; }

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

// Drops a binding the host's epoch has made doubtful: the module was let go
// (by the program, or by a Reset() after its FreeModule), or the host has
// started a new run, in which this reference is let go too.
void Recheck(Imports& imports) {
  if (imports.hModule == 0) return;
  if (host::GetModuleUsage(imports.hModule) > 0) {
    if (imports.run == host::RunCount()) return;
    // A module that cannot be let go now (its code is running) stays bound.
    if (!host::FreeModule(imports.hModule)) return;
  }
  imports.hModule = 0;
}

// The bound functions, or nullptr when the module cannot be had.
[[gnu::noinline]] const KORVANCLIENT* Bind(const char* caller) {
  host::CheckedEpoch(caller);  // aborts on a thread that is not the host's
  Imports& imports = TheImports();
  Recheck(imports);
  if (imports.hModule == 0) {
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
    imports.run = host::RunCount();
    imports.lastReport.clear();
  }
  // Taken after the binding, which may itself have moved the epoch on.
  tBoundEpoch = host::CheckedEpoch(caller);
  return &imports.client;
}

// A call's slow path: binds, then calls the bound function, or gives 0 when
// nothing can be bound.
template <auto Proc, typename... Args>
[[gnu::noinline]] auto CallBinding(const char* caller, Args... args)
    -> decltype((KORVANCLIENT{}.*Proc)(args...)) {
  const KORVANCLIENT* client = Bind(caller);
  if (client == nullptr) return 0;
  return (client->*Proc)(args...);
}

// A call's fast path is the epoch's comparison and a jump to the bound
// function: the rest is out of line, so that it keeps no argument across a
// call.
template <auto Proc, typename... Args>
inline auto Call(const char* caller, Args... args) {
  if (tBoundEpoch == host::Epoch()) [[likely]]
    return (TheImports().client.*Proc)(args...);
  return CallBinding<Proc>(caller, args...);
}

}  // namespace

extern "C" {

HSCHEDULE KORVAN_API ScheduleMessage(KORVAN_HWND hwnd, KORVAN_UINT message, KORVAN_WPARAM wParam,
                                     KORVAN_LPARAM lParam, uint16_t wDelay, uint16_t wFlags) {
  return Call<&KORVANCLIENT::lpfnScheduleMessage>("ScheduleMessage", hwnd, message, wParam, lParam,
                                                  wDelay, wFlags);
}

KORVAN_BOOL KORVAN_API DeleteScheduledMessage(HSCHEDULE hEntry) {
  return Call<&KORVANCLIENT::lpfnDeleteScheduledMessage>("DeleteScheduledMessage", hEntry);
}

KORVAN_BOOL KORVAN_API InScheduledMessage(void) {
  return Call<&KORVANCLIENT::lpfnInScheduledMessage>("InScheduledMessage");
}

}  // extern "C"
