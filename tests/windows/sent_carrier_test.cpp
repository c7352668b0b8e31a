// A sent delivery is a sent message: it reaches its window in every state in
// which a SendMessage from another thread of the process reaches it, ahead
// of posted messages, whatever hooks the client has of its own. Each case
// counts a 25 ms sent schedule against such a SendMessage, made every 25 ms
// by a thread of the test to the same window in the same run.
#include "tests/windows/fixture.h"

namespace {

using namespace korvan_test;

constexpr UINT WM_CONTROL = WM_TICK + 2;
constexpr UINT WM_SLOW = WM_TICK + 3;
constexpr UINT WM_NESTED = WM_TICK + 4;
constexpr DWORD kRunMs = 2000;
constexpr uint16_t kPeriodMs = 25;

// What the window's thread does for the run's length.
enum class State {
  Pumps,                    // a plain message loop
  WaitsInSendMessage,       // SendMessageW to a window of a slow thread, again and again
  RangeFiltered,            // PeekMessage(WM_USER, WM_USER + 10) only
  SentOnly,                 // PeekMessage(PM_QS_SENDMESSAGE) only
  WaitsOnSentOnly,          // MsgWaitForMultipleObjectsEx(QS_SENDMESSAGE), then takes sent messages
  NestedLoop,               // a message loop inside the procedure of a posted message
  FloodedByAnotherProcess,  // a plain loop while another process posts to the thread
};

// A hook of the client's own on the window's thread.
enum class ClientHook {
  None,
  GetMessageSwallows,  // turns every message it does not know into WM_NULL, and chains
  GetMessageNoChain,   // does the same and does not chain
  CallWndProcChains,
  CallWndProcNoChain,  // sees every sent message of the thread and shows it to no older hook
  CbtRefusesWindows,   // refuses the library's window: the thread keeps the library's hook
};

thread_local HHOOK clientHook = nullptr;

LRESULT CALLBACK SwallowingHook(int code, WPARAM removal, LPARAM lParam) {
  auto* message = reinterpret_cast<MSG*>(lParam);
  if (code == HC_ACTION && message->message != WM_NESTED && message->message != WM_QUIT)
    message->message = WM_NULL;
  return CallNextHookEx(clientHook, code, removal, lParam);
}

LRESULT CALLBACK NonChainingHook(int code, WPARAM, LPARAM lParam) {
  auto* message = reinterpret_cast<MSG*>(lParam);
  if (code == HC_ACTION && message->message != WM_NESTED) message->message = WM_NULL;
  return 0;
}

LRESULT CALLBACK ChainingCallWndProcHook(int code, WPARAM sameThread, LPARAM lParam) {
  return CallNextHookEx(clientHook, code, sameThread, lParam);
}

LRESULT CALLBACK NonChainingCallWndProcHook(int, WPARAM, LPARAM) { return 0; }

HHOOK InstallClientHook(ClientHook kind) {
  const DWORD self = GetCurrentThreadId();
  switch (kind) {
    case ClientHook::GetMessageSwallows:
      return SetWindowsHookExW(WH_GETMESSAGE, &SwallowingHook, nullptr, self);
    case ClientHook::GetMessageNoChain:
      return SetWindowsHookExW(WH_GETMESSAGE, &NonChainingHook, nullptr, self);
    case ClientHook::CallWndProcChains:
      return SetWindowsHookExW(WH_CALLWNDPROC, &ChainingCallWndProcHook, nullptr, self);
    case ClientHook::CallWndProcNoChain:
      return SetWindowsHookExW(WH_CALLWNDPROC, &NonChainingCallWndProcHook, nullptr, self);
    case ClientHook::CbtRefusesWindows:
      return RefuseLibraryWindows();
    case ClientHook::None:
      break;
  }
  return nullptr;
}

struct ClientCase {
  const char* name;
  State state;
  ClientHook hook;
  bool hookAfterLibrarys;  // installed once the first delivery came, else before the schedule
};

// The window's thread in the given state until `until` (the test's clock).
void Behave(State state, HWND slow, double until) {
  MSG msg;
  switch (state) {
    case State::Pumps:
    case State::FloodedByAnotherProcess:
      while (NowMsExact() < until) Pump(static_cast<DWORD>(until - NowMsExact()) + 1);
      break;
    case State::WaitsInSendMessage:
      while (NowMsExact() < until) SendMessageW(slow, WM_SLOW, 0, 0);
      break;
    case State::RangeFiltered:
      while (NowMsExact() < until) {
        while (PeekMessageW(&msg, nullptr, WM_USER, WM_USER + 10, PM_REMOVE))
          DispatchMessageW(&msg);
        MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, 0);
      }
      break;
    case State::SentOnly:
      while (NowMsExact() < until) {
        PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_SENDMESSAGE);
        Sleep(2);
      }
      break;
    case State::WaitsOnSentOnly:
      while (NowMsExact() < until) {
        MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_SENDMESSAGE, 0);
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      }
      break;
    case State::NestedLoop:
      break;  // the procedure of WM_NESTED runs the loop (below)
  }
}

class ClientStates : public Korvan, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientStates, SentDeliveryReachesTheWindowAsASentMessageDoes) {
  const ClientCase& c = GetParam();
  // A thread whose window takes 300 ms per message: what the window's
  // thread waits for in its own SendMessage.
  std::atomic<bool> stopSlow{false};
  std::atomic<HWND> slowWindow{nullptr};
  std::thread slow([&] {
    TestWindow w;
    w.onDelivery = [](TestWindow&, const Delivery& d) {
      if (d.message == WM_SLOW) Sleep(300);
    };
    MakeWindow(w);
    slowWindow = w.hwnd;
    while (!stopSlow) Pump(10);
    DestroyWindow(w.hwnd);
  });
  while (slowWindow.load() == nullptr) Sleep(1);

  std::atomic<HWND> target{nullptr};
  std::atomic<bool> firstCame{false}, runStarted{false}, done{false};
  std::atomic<double> runEnds{0};
  std::atomic<unsigned> scheduled{0}, control{0}, notSent{0};
  std::atomic<size_t> librarysWindows{0};
  std::thread windowThread([&] {
    TestWindow w;
    w.onDelivery = [&](TestWindow&, const Delivery& d) {
      if (d.message == WM_TICK) {
        firstCame = true;
        if (!runStarted) return;
        if (++scheduled == 10) librarysWindows = LibraryWindowsOf(GetCurrentThreadId()).size();
        if ((InSendMessageEx(nullptr) & (ISMEX_SEND | ISMEX_NOTIFY | ISMEX_CALLBACK)) == 0)
          ++notSent;
      } else if (d.message == WM_CONTROL) {
        if (runStarted) ++control;
      } else if (d.message == WM_NESTED) {
        while (NowMsExact() < runEnds) Pump(static_cast<DWORD>(runEnds - NowMsExact()) + 1);
      }
    };
    MakeWindow(w);
    if (!c.hookAfterLibrarys) clientHook = InstallClientHook(c.hook);
    target = w.hwnd;
    Pump(1000, [&] { return firstCame.load(); });
    if (c.hookAfterLibrarys) clientHook = InstallClientHook(c.hook);
    while (!runStarted) Pump(1);
    if (c.state == State::NestedLoop) {
      PostMessageW(w.hwnd, WM_NESTED, 0, 0);
      Pump(static_cast<DWORD>(runEnds - NowMsExact()) + 1);
    } else {
      Behave(c.state, slowWindow, runEnds);
    }
    while (!done) Pump(5);  // the control's last SendMessage returns
    if (clientHook != nullptr) UnhookWindowsHookEx(clientHook);
    clientHook = nullptr;
    DestroyWindow(w.hwnd);
  });
  while (target.load() == nullptr) Sleep(1);
  HSCHEDULE h = Schedule(target, WM_TICK, 0, 0, kPeriodMs, 0);
  ASSERT_NE(h, 0);
  for (int i = 0; i < 200 && !firstCame; ++i) Sleep(5);
  Sleep(50);  // a hook installed after the library's is in place
  runEnds = NowMsExact() + kRunMs;
  runStarted = true;

  Hostile* flood = nullptr;
  std::unique_ptr<Hostile> flooding;
  if (c.state == State::FloodedByAnotherProcess) {
    // Every thread of this process but the test's own: the window's thread
    // among them.
    flooding = std::make_unique<Hostile>(L"flood " + std::to_wstring(GetCurrentProcessId()) + L" " +
                                         std::to_wstring(GetCurrentThreadId()) + L" " +
                                         std::to_wstring(kRunMs));
    flood = flooding.get();
  }
  // The control: a plain SendMessage from another thread, every period.
  std::thread sender([&] {
    while (NowMsExact() < runEnds) {
      SendMessageW(target, WM_CONTROL, 0, 0);
      Sleep(kPeriodMs);
    }
  });
  sender.join();
  runStarted = false;
  if (flood != nullptr) flood->Finish(10000);
  EXPECT_EQ(Delete(h), 1);
  done = true;
  windowThread.join();
  stopSlow = true;
  slow.join();
  std::printf("%s: %u sent deliveries, %u of the control's SendMessage in %lu ms\n", c.name,
              scheduled.load(), control.load(), static_cast<unsigned long>(kRunMs));
  EXPECT_GE(control.load(), 20u) << "the control itself did not get through";
  EXPECT_GE(scheduled.load(), control.load() * 9 / 10)
      << "a sent delivery reached the window less often than a SendMessage";
  EXPECT_EQ(notSent.load(), 0u) << "InSendMessageEx answered ISMEX_NOSEND inside a sent delivery";
  // Once the first carrier came, the thread has the library's window, unless
  // the client refuses it (as seen in its tenth delivery of the run).
  EXPECT_EQ(librarysWindows.load(), c.hook == ClientHook::CbtRefusesWindows ? 0u : 1u);
}

// A backlog the system's own timers keep up with: 100 schedules of 10 ms
// sent to one window of the scheduling thread get as many deliveries as 100
// SetTimer timers of 10 ms on that window, measured one after the other on
// the same thread. What the window's thread pays per delivery decides it:
// through SendMessageW, whose hook chain (the library's own hook in it)
// costs requests to the wineserver, it got about a quarter of SetTimer's.
std::atomic<unsigned> timerCalls{0};
void CALLBACK CountTimer(HWND, UINT, UINT_PTR, DWORD) { ++timerCalls; }

TEST_F(Korvan, SentBacklogKeepsUpWithSetTimer) {
  constexpr int kTimers = 100;
  constexpr uint16_t kBacklogPeriodMs = 10;
  constexpr DWORD kBacklogRunMs = 1000;
  TestWindow& w = NewWindow();
  for (int i = 0; i < kTimers; ++i)
    ASSERT_NE(SetTimer(w.hwnd, 1 + i, kBacklogPeriodMs, &CountTimer), 0u);
  Pump(50);
  timerCalls = 0;
  Pump(kBacklogRunMs);
  const unsigned control = timerCalls;
  for (int i = 0; i < kTimers; ++i) KillTimer(w.hwnd, 1 + i);

  std::vector<HSCHEDULE> schedules;
  for (int i = 0; i < kTimers; ++i) {
    schedules.push_back(Schedule(w.hwnd, WM_TICK, i, 0, kBacklogPeriodMs, 0));
    ASSERT_NE(schedules.back(), 0);
  }
  Pump(50);
  const size_t before = w.Count(WM_TICK);
  Pump(kBacklogRunMs);
  const size_t sent = w.Count(WM_TICK) - before;
  for (HSCHEDULE h : schedules) EXPECT_EQ(Delete(h), 1);
  std::printf("%d x %u ms: %zu sent deliveries, %u of SetTimer's in %lu ms\n", kTimers,
              kBacklogPeriodMs, sent, control, static_cast<unsigned long>(kBacklogRunMs));
  EXPECT_GE(control, 1000u) << "the control itself did not get through";
  EXPECT_GE(sent, control * 9 / 10) << "the sent backlog fell behind the system's timers";
}

// What the library's carrier must leave alone. A client's own WM_NULL, sent
// to a window of a thread that has the library's hook, reaches the client's
// older WH_CALLWNDPROC hook and the procedure, every one of them.
std::atomic<unsigned> nullsSeenByHook{0}, nullsSeenByProcedure{0};
thread_local HHOOK olderHook = nullptr;
LRESULT CALLBACK CountingNullHook(int code, WPARAM sameThread, LPARAM lParam) {
  const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
  if (code == HC_ACTION && sent->message == WM_NULL && sent->wParam == 0x77) ++nullsSeenByHook;
  return CallNextHookEx(olderHook, code, sameThread, lParam);
}
LRESULT CALLBACK CountingNullProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NULL && wParam == 0x77) ++nullsSeenByProcedure;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(Korvan, ClientsOwnNullReachesItsHooksAndProcedure) {
  constexpr unsigned kNulls = 50;
  WNDCLASSW wc{};
  wc.lpfnWndProc = CountingNullProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KorvanNullCounter";
  RegisterClassW(&wc);
  std::atomic<HWND> target{nullptr};
  std::atomic<bool> stop{false};
  std::thread windowThread([&] {
    olderHook = SetWindowsHookExW(WH_CALLWNDPROC, &CountingNullHook, nullptr, GetCurrentThreadId());
    HWND hwnd = CreateWindowExW(0, L"KorvanNullCounter", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    target = hwnd;
    while (!stop) Pump(5);
    UnhookWindowsHookEx(olderHook);
    DestroyWindow(hwnd);
  });
  while (target.load() == nullptr) Sleep(1);
  HSCHEDULE h = Schedule(target, WM_TICK, 0, 0, 5, 0);  // the library's hook, newer
  ASSERT_NE(h, 0);
  Sleep(50);
  nullsSeenByHook = nullsSeenByProcedure = 0;
  for (unsigned i = 0; i < kNulls; ++i) {
    SendMessageW(target, WM_NULL, 0x77, 0);
    Sleep(1);
  }
  EXPECT_EQ(Delete(h), 1);
  stop = true;
  windowThread.join();
  EXPECT_EQ(nullsSeenByProcedure.load(), kNulls);
  EXPECT_EQ(nullsSeenByHook.load(), kNulls) << "the library took a client's WM_NULL as its carrier";
}

// Once the library's hook has taken its first carrier on a thread, it makes
// a window of the library's own there and takes itself off: the carriers go
// to that window, and no hook of the library's is left on the thread to cost
// the client's own sent messages a hook chain. A WH_CALLWNDPROC hook of the
// client's installed before the schedule (older than the library's) shows
// it: with the library's hook on the thread it sees no carrier at all (the
// library's hook shows its own to no older hook); with the window, it sees
// every carrier after the first, all to that one window. Once the schedule
// is deleted and the library's thread ends, the window goes.
std::atomic<unsigned> carriersToClient{0}, carriersToOther{0};
std::atomic<HWND> carrierTarget{nullptr};
thread_local HWND clientWindow = nullptr;
thread_local HHOOK carrierWatch = nullptr;
LRESULT CALLBACK WatchCarriers(int code, WPARAM sameThread, LPARAM lParam) {
  static const UINT mark = RegisterWindowMessageW(L"KorvanDeliveryPending");
  const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
  if (code == HC_ACTION && sent->message == WM_NULL && sent->wParam == mark) {
    if (sent->hwnd == clientWindow) {
      ++carriersToClient;
    } else {
      ++carriersToOther;
      carrierTarget = sent->hwnd;
    }
  }
  return CallNextHookEx(carrierWatch, code, sameThread, lParam);
}

TEST_F(Korvan, CarriersGoToAWindowOfTheLibrarysOnceItsHookHasMadeIt) {
  constexpr unsigned kDeliveries = 30;
  std::atomic<HWND> target{nullptr};
  std::atomic<unsigned> deliveries{0};
  std::atomic<bool> deleted{false}, windowGone{false};
  std::atomic<DWORD> threadId{0};
  std::vector<HWND> found;
  double goneAfterMs = 0;
  std::thread windowThread([&] {
    TestWindow w;
    w.onDelivery = [&](TestWindow&, const Delivery& d) {
      if (d.message == WM_TICK) ++deliveries;
    };
    MakeWindow(w);
    clientWindow = w.hwnd;
    carrierWatch = SetWindowsHookExW(WH_CALLWNDPROC, &WatchCarriers, nullptr, GetCurrentThreadId());
    threadId = GetCurrentThreadId();
    target = w.hwnd;
    Pump(5000, [&] { return deliveries >= kDeliveries; });
    found = LibraryWindowsOf(GetCurrentThreadId());
    while (!deleted) Pump(1);
    const double deletedAt = NowMsExact();
    const HWND library = carrierTarget;
    Pump(3000, [&] { return !IsWindow(library); });
    windowGone = !IsWindow(library);
    goneAfterMs = NowMsExact() - deletedAt;
    UnhookWindowsHookEx(carrierWatch);
    DestroyWindow(w.hwnd);
  });
  while (target.load() == nullptr) Sleep(1);
  HSCHEDULE h = Schedule(target, WM_TICK, 0, 0, 10, 0);
  ASSERT_NE(h, 0);
  while (deliveries < kDeliveries) Sleep(5);
  Sleep(20);
  EXPECT_EQ(Delete(h), 1);
  deleted = true;
  windowThread.join();
  std::printf(
      "%u deliveries: %u carriers to the library's window, %u to the client's; the window went "
      "%.0f ms after the delete\n",
      deliveries.load(), carriersToOther.load(), carriersToClient.load(), goneAfterMs);
  EXPECT_GE(carriersToOther.load(), kDeliveries - 2)
      << "the carriers did not reach the thread past the library's hook";
  EXPECT_EQ(carriersToClient.load(), 0u);
  ASSERT_EQ(found.size(), 1u) << "the thread has no window of the library's, or more than one";
  EXPECT_EQ(found[0], carrierTarget.load());
  EXPECT_TRUE(windowGone) << "the library's window outlived the library's thread";
}

// The client destroys the library's window on its thread (a program that
// destroys every window it finds): the thread goes back to the hook, which
// makes a window again, and the deliveries go on.
TEST_F(Korvan, DestroyedWindowOfTheLibrarysCostsNoDeliveries) {
  std::atomic<HWND> target{nullptr};
  std::atomic<unsigned> deliveries{0};
  std::atomic<bool> destroyed{false};
  unsigned after = 0;
  HWND first = nullptr;
  std::vector<HWND> again;
  std::thread windowThread([&] {
    TestWindow w;
    w.onDelivery = [&](TestWindow&, const Delivery& d) {
      if (d.message == WM_TICK) ++deliveries;
    };
    MakeWindow(w);
    target = w.hwnd;
    Pump(5000, [&] { return deliveries >= 5; });
    const std::vector<HWND> found = LibraryWindowsOf(GetCurrentThreadId());
    if (found.size() == 1) {
      first = found[0];
      DestroyWindow(first);
      destroyed = true;
    }
    const unsigned before = deliveries;
    Pump(500);
    after = deliveries - before;
    again = LibraryWindowsOf(GetCurrentThreadId());
    DestroyWindow(w.hwnd);
  });
  while (target.load() == nullptr) Sleep(1);
  HSCHEDULE h = Schedule(target, WM_TICK, 0, 0, 10, 0);
  ASSERT_NE(h, 0);
  windowThread.join();
  EXPECT_EQ(Delete(h), 1);
  std::printf("after the library's window was destroyed: %u deliveries in 500 ms\n", after);
  ASSERT_TRUE(destroyed) << "the thread had no window of the library's to destroy";
  EXPECT_GE(after, 20u) << "the destroyed window took the thread's deliveries with it";
  ASSERT_EQ(again.size(), 1u) << "no window of the library's was made again";
  EXPECT_NE(again[0], first);
}

// An ANSI window (its class registered with RegisterClassA) sent WM_SETTEXT
// with the wide string the library's calls take: its text reads back whole,
// as the system translates it for an ANSI procedure.
TEST_F(Korvan, AnsiWindowGetsWideTextWhole) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = "KorvanAnsiWindow";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(0, "KorvanAnsiWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_FALSE(IsWindowUnicode(hwnd));
  static const wchar_t kText[] = L"korvan";
  HSCHEDULE h = Schedule(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(kText), 20, 0);
  ASSERT_NE(h, 0);
  wchar_t got[32] = {};
  Pump(1000, [&] { return GetWindowTextW(hwnd, got, 32) != 0; });
  EXPECT_EQ(Delete(h), 1);
  DestroyWindow(hwnd);
  EXPECT_STREQ(got, kText);
}

// A thread with two windows, each with a sent schedule, does not handle
// sent messages for 100 ms, so the carrier for the first window's work
// waits in its queue; then it destroys that window, and the carrier goes
// with it. The other window keeps its deliveries once the thread pumps.
TEST_F(Korvan, CarrierToADestroyedWindowCostsTheOtherWindowsNothing) {
  TestWindow first, second;
  std::atomic<bool> made{false}, scheduled{false};
  std::atomic<size_t> secondCount{0};
  std::thread windowThread([&] {
    MakeWindow(first);
    MakeWindow(second);
    made = true;
    while (!scheduled) Sleep(1);
    Sleep(100);
    DestroyWindow(first.hwnd);
    Pump(500);
    secondCount = second.Count(WM_TICK + 1);
    DestroyWindow(second.hwnd);
  });
  while (!made) Sleep(1);
  HSCHEDULE hFirst = Schedule(first.hwnd, WM_TICK, 0, 0, 10, 0);
  ASSERT_NE(hFirst, 0);
  Sleep(20);  // the first window's work has its carrier
  HSCHEDULE hSecond = Schedule(second.hwnd, WM_TICK + 1, 0, 0, 10, 0);
  ASSERT_NE(hSecond, 0);
  scheduled = true;
  windowThread.join();
  EXPECT_EQ(Delete(hFirst), 1);
  EXPECT_EQ(Delete(hSecond), 1);
  std::printf("the other window: %zu deliveries in 500 ms\n", secondCount.load());
  EXPECT_GE(secondCount.load(), 20u) << "the lost carrier stopped the thread's other windows";
}

// A procedure slower than its period (10 ms on a 5 ms schedule): between
// two deliveries the thread's own loop gets its turn, in most gaps at least
// (a loaded machine may hold the thread past the carrier gap now and then).
TEST_F(Korvan, SlowProcedureLeavesItsLoopATurnBetweenDeliveries) {
  std::atomic<bool> stop{false};
  std::atomic<unsigned> turnsWithOne{0}, gaps{0};
  std::atomic<HWND> target{nullptr};
  std::thread windowThread([&] {
    unsigned turn = 0, turnOfLast = ~0u;
    TestWindow w;
    w.onDelivery = [&](TestWindow&, const Delivery& d) {
      if (d.message != WM_TICK) return;
      if (turnOfLast != ~0u) {
        ++gaps;
        if (turn != turnOfLast) ++turnsWithOne;
      }
      turnOfLast = turn;
      const double until = NowMsExact() + 10;
      while (NowMsExact() < until) {
      }
    };
    MakeWindow(w);
    target = w.hwnd;
    MSG msg;
    while (!stop) {
      ++turn;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    DestroyWindow(w.hwnd);
  });
  while (target.load() == nullptr) Sleep(1);
  HSCHEDULE h = Schedule(target, WM_TICK, 0, 0, 5, 0);
  ASSERT_NE(h, 0);
  Sleep(1000);
  EXPECT_EQ(Delete(h), 1);
  stop = true;
  windowThread.join();
  std::printf("%u of %u gaps between deliveries gave the loop a turn\n", turnsWithOne.load(),
              gaps.load());
  EXPECT_GE(gaps.load(), 30u);
  EXPECT_GE(turnsWithOne.load(), gaps.load() / 2) << "deliveries came back to back in one wait";
}

// What the system says of a sent delivery inside the procedure, printed for
// docs/windows.md: the procedure runs inside the carrier, which came from
// the library's thread by SendNotifyMessageW, so InSendMessageEx answers
// ISMEX_NOTIFY in every one (nobody waits for a reply), and InScheduledMessage
// TRUE. What InSendMessage() answers is the system's own business (Wine 8
// answers TRUE); it is counted, and must at least be the same every time.
TEST_F(Korvan, WhatTheSystemSaysInsideASentDelivery) {
  unsigned deliveries = 0, inSend = 0, notify = 0, scheduled = 0;
  TestWindow& w = NewWindow([&](TestWindow&, const Delivery& d) {
    if (d.message != WM_TICK) return;
    ++deliveries;
    inSend += InSendMessage() ? 1 : 0;
    notify += (InSendMessageEx(nullptr) &
               (ISMEX_SEND | ISMEX_NOTIFY | ISMEX_CALLBACK | ISMEX_REPLIED)) == ISMEX_NOTIFY;
    scheduled += d.bInScheduled == 1;
  });
  HSCHEDULE h = Schedule(w.hwnd, WM_TICK, 0, 0, 10, 0);
  ASSERT_NE(h, 0);
  Pump(10000, [&] { return deliveries >= 50; });
  EXPECT_EQ(Delete(h), 1);
  std::printf(
      "in %u sent deliveries: InSendMessage() TRUE %u, InSendMessageEx ISMEX_NOTIFY %u, "
      "InScheduledMessage TRUE %u\n",
      deliveries, inSend, notify, scheduled);
  ASSERT_GE(deliveries, 50u);
  EXPECT_EQ(notify, deliveries);
  EXPECT_EQ(scheduled, deliveries);
  EXPECT_TRUE(inSend == 0 || inSend == deliveries) << "InSendMessage answered both ways";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ClientStates,
    ::testing::Values(
        ClientCase{"Pumps", State::Pumps, ClientHook::None, false},
        ClientCase{"WaitsInSendMessage", State::WaitsInSendMessage, ClientHook::None, false},
        ClientCase{"RangeFiltered", State::RangeFiltered, ClientHook::None, false},
        ClientCase{"SentOnly", State::SentOnly, ClientHook::None, false},
        ClientCase{"WaitsOnSentOnly", State::WaitsOnSentOnly, ClientHook::None, false},
        ClientCase{"NestedLoop", State::NestedLoop, ClientHook::None, false},
        ClientCase{"FloodedByAnotherProcess", State::FloodedByAnotherProcess, ClientHook::None,
                   false},
        ClientCase{"GetMessageHookSwallowsBefore", State::Pumps, ClientHook::GetMessageSwallows,
                   false},
        ClientCase{"GetMessageHookSwallowsAfter", State::Pumps, ClientHook::GetMessageSwallows,
                   true},
        ClientCase{"GetMessageHookDoesNotChain", State::Pumps, ClientHook::GetMessageNoChain, true},
        ClientCase{"CallWndProcHookChainsAfter", State::Pumps, ClientHook::CallWndProcChains, true},
        ClientCase{"CallWndProcHookDoesNotChainAfter", State::Pumps, ClientHook::CallWndProcNoChain,
                   true},
        ClientCase{"CbtHookRefusesTheLibrarysWindow", State::Pumps, ClientHook::CbtRefusesWindows,
                   false}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
