// main.cpp - a client of KORVAN. It loads the module by name, binds the three
// client functions by ordinal, has one message posted every 100 ms and one
// sent every 250 ms to its window, runs its message loop for a second of
// virtual time, prints what the window received, deletes both schedules and
// lets the module go.
//
//   korvan-client            (finds korvan.so next to itself or in
//                             $KORVAN_MODULE_PATH)
#include <cstdio>
#include <vector>

#include "korvan/client.h"
#include "platform/emu/host.h"

using namespace korvan;

namespace {

constexpr UINT WM_TICK = 0x0400;   // WM_USER: the posted one
constexpr UINT WM_PULSE = 0x0401;  // the sent one

PFNINSCHEDULEDMESSAGE pInScheduledMessage = nullptr;
int nTicks = 0;
int nPulses = 0;

LRESULT ClientWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const char* how = host::InSendMessage() ? "sent  " : "posted";
  std::printf("%5llu ms  hwnd %u  %s  message 0x%04X  wParam %u  lParam %ld  in scheduled: %s\n",
              static_cast<unsigned long long>(host::Now()), static_cast<unsigned>(hwnd), how,
              static_cast<unsigned>(message), static_cast<unsigned>(wParam),
              static_cast<long>(lParam), pInScheduledMessage() ? "TRUE" : "FALSE");
  if (message == WM_TICK) ++nTicks;
  if (message == WM_PULSE) ++nPulses;
  return 0;
}

int Fail(const char* what) {
  std::fprintf(stderr, "korvan-client: %s: %s\n", what, host::LastError().c_str());
  return 1;
}

}  // namespace

int main() {
  host::Reset();  // virtual time from 0

  host::HMODULE hKorvan = host::LoadModule("KORVAN");
  if (hKorvan == 0) return Fail("cannot load KORVAN");
  KORVANCLIENT korvan;
  if (!BindKorvanClient(hKorvan, &korvan, nullptr)) {
    int nResult = Fail("KORVAN lacks an export");
    host::FreeModule(hKorvan);
    return nResult;
  }
  PFNSCHEDULEMESSAGE pScheduleMessage = korvan.lpfnScheduleMessage;
  PFNDELETESCHEDULEDMESSAGE pDeleteScheduledMessage = korvan.lpfnDeleteScheduledMessage;
  pInScheduledMessage = korvan.lpfnInScheduledMessage;
  std::printf("KORVAN loaded: module 0x%04X, data segment 0x%04X, bound by ordinal\n",
              static_cast<unsigned>(hKorvan),
              static_cast<unsigned>(host::GetModuleDataSegment(hKorvan)));

  HWND hwnd = host::CreateWindow(ClientWndProc);
  HSCHEDULE hTick = pScheduleMessage(hwnd, WM_TICK, 1, 100, 100, SCHEDULE_POST);
  HSCHEDULE hPulse = pScheduleMessage(hwnd, WM_PULSE, 2, 250, 250, 0);
  if (hTick == 0 || hPulse == 0) {
    host::FreeModule(hKorvan);
    return Fail("ScheduleMessage returned 0");
  }
  std::printf("scheduled: posted every 100 ms (handle 0x%04X), sent every 250 ms (handle 0x%04X)\n",
              static_cast<unsigned>(hTick), static_cast<unsigned>(hPulse));

  host::RunStatus status = host::RunFor(1000);
  if (status != host::RunStatus::Ok) {
    host::FreeModule(hKorvan);
    return Fail("the message loop stopped");
  }
  std::printf("received %d posted and %d sent messages in 1000 ms\n", nTicks, nPulses);

  BOOL bTick = pDeleteScheduledMessage(hTick);
  BOOL bPulse = pDeleteScheduledMessage(hPulse);
  std::printf("deleted: %s, %s\n", bTick ? "TRUE" : "FALSE", bPulse ? "TRUE" : "FALSE");
  int nBefore = nTicks + nPulses;
  host::RunFor(1000);
  bool quiet = nTicks + nPulses == nBefore;

  if (!host::FreeModule(hKorvan)) return Fail("cannot unload KORVAN");
  bool ok = nTicks > 0 && nPulses > 0 && bTick && bPulse && quiet && host::Timers().empty() &&
            host::HeapErrors() == 0;
  if (!ok) {
    std::fprintf(stderr, "korvan-client: unexpected result (posted %d, sent %d, quiet %s)\n",
                 nTicks, nPulses, quiet ? "yes" : "no");
    return 1;
  }
  std::printf("KORVAN unloaded cleanly\n");
  return 0;
}
