// consumer.cpp - a client built against the installed package, on either
// host: it calls ScheduleMessage, DeleteScheduledMessage and
// InScheduledMessage by name (the import library binds them to ordinals 10,
// 11 and 12) and checks what its window receives. Exits 0 when all is well.
#include <cstdio>

#include "korvan/korvan.h"
#if defined(_WIN32)
#include <windows.h>
#else
#include "korvan/host.h"
#endif

namespace {

constexpr KORVAN_UINT kPosted = 0x0401;  // WM_USER + 1
constexpr KORVAN_UINT kSent = 0x0402;

int nPosted = 0;
int nSent = 0;
int nSentInside = 0;  // sent ones that saw InScheduledMessage() TRUE
int nFailures = 0;

void Count(KORVAN_UINT message) {
  if (message == kPosted) ++nPosted;
  if (message == kSent) {
    ++nSent;
    if (InScheduledMessage()) ++nSentInside;
  }
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "consumer: FAILED: %s (posted %d, sent %d, sent inside %d)\n", what, nPosted,
               nSent, nSentInside);
  ++nFailures;
}

#if defined(_WIN32)
// Real time under the system's own timers: the counts get a margin.
constexpr bool kExact = false;

LRESULT CALLBACK ConsumerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kPosted || message == kSent) {
    Count(message);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND MakeWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ConsumerProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KorvanConsumer";
  RegisterClassW(&wc);
  return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         wc.hInstance, nullptr);
}

void Run(DWORD ms) {
  DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    DWORD elapsed = GetTickCount() - start;
    if (elapsed >= ms) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
  }
}
#else
// Virtual time: the counts are exact.
constexpr bool kExact = true;

KORVAN_HWND MakeWindow() {
  korvan::host::Reset();
  return korvan::host::CreateWindow(
      [](KORVAN_HWND, KORVAN_UINT message, KORVAN_WPARAM, KORVAN_LPARAM) -> korvan::LRESULT {
        Count(message);
        return 0;
      });
}

void Run(unsigned ms) { korvan::host::RunFor(ms); }
#endif

bool Within(int n, int exact) { return kExact ? n == exact : n >= exact / 2 && n <= exact + 2; }

}  // namespace

int main() {
  auto hwnd = MakeWindow();
  Check(InScheduledMessage() == 0, "InScheduledMessage() is FALSE outside a delivery");
  HSCHEDULE hPosted = ScheduleMessage(hwnd, kPosted, 1, 2, 100, SCHEDULE_POST);
  HSCHEDULE hSent = ScheduleMessage(hwnd, kSent, 3, 4, 250, 0);
  Check(hPosted != 0 && hSent != 0 && hPosted != hSent, "ScheduleMessage gives two handles");
  if (nFailures != 0) return 1;

  Run(1050);  // at 1000 ms both are due: one goes out a callback later
  Check(Within(nPosted, 10), "posted every 100 ms: 10 in 1050 ms");
  Check(Within(nSent, 4), "sent every 250 ms: 4 in 1050 ms");
  Check(nSentInside == nSent, "InScheduledMessage() is TRUE inside every scheduled send");

  Check(DeleteScheduledMessage(hPosted) == 1, "the first delete of a schedule is TRUE");
  Check(DeleteScheduledMessage(hPosted) == 0, "a second delete of it is FALSE");
  Check(DeleteScheduledMessage(0) == 0, "a delete of handle 0 is FALSE");
  int nPostedBefore = nPosted;
  int nSentBefore = nSent;
  Run(600);
  Check(nPosted == nPostedBefore, "nothing is posted after the delete");
  Check(nSent > nSentBefore, "the other schedule goes on");
  Check(DeleteScheduledMessage(hSent) == 1, "the second schedule deletes");
  nSentBefore = nSent;
  Run(600);
  Check(nSent == nSentBefore, "nothing is sent after its delete");

  if (nFailures == 0) {
    std::printf("consumer: %d posted, %d sent, both deleted: ok\n", nPosted, nSent);
  }
  return nFailures == 0 ? 0 : 1;
}
