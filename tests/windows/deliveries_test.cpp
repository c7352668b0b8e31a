// Sent deliveries and the threads they reach (platform/win/deliveries.cpp):
// deleted means stopped, a slow, blocked or vanished window thread costs the
// others nothing, no delivery nests in another on its thread, and
// InScheduledMessage answers for the calling thread.
#include "tests/windows/fixture.h"

namespace {

using namespace korvan_test;

// A window on a thread of its own, pumping until told to stop, or blocking
// when told to.
struct WindowThread {
  TestWindow window;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::thread thread;

  void Start(INSCHEDULEDPROC lpfnInScheduled, std::function<void()> body = {}) {
    window.lpfnInScheduled = lpfnInScheduled;
    thread = std::thread([this, body] {
      MakeWindow(window);
      ready = true;
      if (body) body();
      while (!stop) Pump(10);
      DestroyWindow(window.hwnd);
    });
    while (!ready) Sleep(1);
  }
  void Join() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~WindowThread() { Join(); }
};

// The longest gap between deliveries of a log, from its first to `end`.
double LongestGap(const std::vector<Delivery>& log) {
  double longest = 0;
  for (size_t i = 1; i < log.size(); ++i)
    longest = std::max(longest, log[i].msAt - log[i - 1].msAt);
  return longest;
}

// A thread schedules a sent message to its own window, works without
// pumping past several periods, deletes: TRUE. Nothing arrives once it
// pumps again. The same for a window of another thread that blocks.
TEST_F(Korvan, DeleteTakesBackASentDeliveryNotBegun) {
  TestWindow& own = NewWindow();
  HSCHEDULE h = Schedule(own.hwnd, WM_TICK, 0, 0, 10, 0);
  ASSERT_NE(h, 0);
  Sleep(50);
  EXPECT_EQ(Delete(h), 1);
  Pump(200);
  EXPECT_EQ(own.log.size(), 0u) << "a sent delivery came after its delete returned TRUE";

  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WindowThread other;
  other.Start(InScheduled, [&] { WaitForSingleObject(release, 5000); });
  h = Schedule(other.window.hwnd, WM_TICK, 0, 0, 10, 0);
  ASSERT_NE(h, 0);
  Sleep(50);
  EXPECT_EQ(Delete(h), 1);
  SetEvent(release);
  Sleep(200);
  other.Join();
  CloseHandle(release);
  EXPECT_EQ(other.window.log.size(), 0u) << "a sent delivery came after its delete returned TRUE";
}

// Eight threads, each with its window, make a sent schedule, pump until its
// first delivery, work 12 ms without pumping every other time, delete it
// and make the next one at once, 120 times each (or for 3 s). Every
// schedule is delivered, every delete of a live handle is TRUE, and no
// delivery comes after a TRUE delete.
TEST_F(Korvan, ManyThreadsMakeAndDeleteSchedules) {
  constexpr int kThreads = 8;
  // Records are never freed while the module is loaded: 1170 fit on x64.
  constexpr WPARAM kPerThread = 120;
  std::atomic<int> afterDelete{0}, lost{0}, falseDeletes{0}, made{0};
  std::vector<std::thread> threads;
  const DWORD end = NowMs() + 3000;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TestWindow w;
      WPARAM deletedUpTo = 0;  // schedules are numbered; those up to it are deleted
      w.onDelivery = [&](TestWindow&, const Delivery& d) {
        if (d.wParam <= deletedUpTo) ++afterDelete;
      };
      MakeWindow(w);
      for (WPARAM n = 1; n <= kPerThread && NowMs() < end; ++n) {
        HSCHEDULE h = Schedule(w.hwnd, WM_TICK, n, 0, static_cast<uint16_t>(1 + (n + t) % 4), 0);
        if (h == 0) {
          ++lost;
          continue;
        }
        ++made;
        size_t before = w.log.size();
        Pump(500, [&] { return w.log.size() > before; });
        if (w.log.size() == before) ++lost;
        Sleep(n % 2 != 0 ? 12 : 0);  // works without pumping past a period or not, then deletes
        if (Delete(h) != 1) ++falseDeletes;
        deletedUpTo = n;
      }
      Pump(50);
      DestroyWindow(w.hwnd);
    });
  }
  for (auto& thread : threads) thread.join();
  std::printf("%d schedules made and deleted on %d threads\n", made.load(), kThreads);
  EXPECT_GE(made.load(), 200);
  EXPECT_EQ(afterDelete.load(), 0) << "deliveries after a TRUE delete";
  EXPECT_EQ(lost.load(), 0) << "schedules never made or never delivered";
  EXPECT_EQ(falseDeletes.load(), 0);
}

// A procedure takes 1.5 s; meanwhile every schedule is deleted, so the
// library's thread has nothing left to time. Once the procedure returns, a
// new sent schedule to that window is delivered: no thread loses its
// deliveries for good.
TEST_F(Korvan, WindowThreadGetsDeliveriesAfterASlowAnswer) {
  WindowThread slow;
  slow.window.onDelivery = [](TestWindow& self, const Delivery&) {
    if (self.log.size() == 1) Sleep(1500);
  };
  slow.Start(InScheduled);
  TestWindow& local = NewWindow();
  HSCHEDULE hSlow = Schedule(slow.window.hwnd, WM_TICK, 0, 0, 20, 0);
  HSCHEDULE hLocal = Schedule(local.hwnd, WM_TICK, 0, 0, 20, 0);
  ASSERT_TRUE(hSlow && hLocal);
  Pump(300);
  EXPECT_EQ(slow.window.log.size(), 1u);
  EXPECT_GE(local.log.size(), 10u) << "the slow procedure held up the others";
  EXPECT_EQ(Delete(hSlow), 1);
  EXPECT_EQ(Delete(hLocal), 1);
  Pump(1500);  // the procedure returns meanwhile
  size_t before = slow.window.log.size();
  HSCHEDULE hAgain = Schedule(slow.window.hwnd, WM_TICK, 1, 0, 20, 0);
  ASSERT_NE(hAgain, 0);
  Pump(1000);
  EXPECT_GE(slow.window.log.size() - before, 20u) << "the thread lost its deliveries";
  EXPECT_EQ(Delete(hAgain), 1);
}

// Window threads that are slow on every delivery (400 ms each), or block
// without pumping, four of them at once, with a plain message or one that
// carries data (WM_SETTEXT): the others' longest gap stays near their
// period, and calls from elsewhere return at once.
struct StallCase {
  const char* name;
  UINT message;
  bool blocks;  // else slow on every delivery
};

class Stalls : public Korvan, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stalls, CostTheOthersNothing) {
  const StallCase& c = GetParam();
  static const wchar_t kText[] = L"korvan";
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WindowThread stalled[4];
  std::vector<HSCHEDULE> handles;
  for (auto& s : stalled) {
    if (c.blocks) {
      s.Start(InScheduled, [&] { WaitForSingleObject(release, 5000); });
    } else {
      s.window.onDelivery = [](TestWindow&, const Delivery&) { Sleep(400); };
      s.Start(InScheduled);
    }
    handles.push_back(
        Schedule(s.window.hwnd, c.message, 0, reinterpret_cast<LPARAM>(kText), 30, 0));
  }
  TestWindow& local = NewWindow();
  HSCHEDULE hLocal = Schedule(local.hwnd, WM_TICK, 0, 0, 20, 0);
  ASSERT_NE(hLocal, 0);
  DWORD longestCall = 0;
  const DWORD start = NowMs();
  while (NowMs() - start < 2000) {
    std::atomic<DWORD> took{0};
    std::thread([&] {  // a third thread's call
      DWORD call = NowMs();
      HSCHEDULE hProbe = Schedule(local.hwnd, WM_TICK + 1, 0, 0, 60000, 0);
      EXPECT_EQ(Delete(hProbe), 1);
      took = NowMs() - call;
    })
        .join();
    longestCall = std::max<DWORD>(longestCall, took);
    Pump(25);
  }
  const double longest = LongestGap(local.log);
  SetEvent(release);
  Pump(600);  // the stalled threads answer and get their deliveries again
  std::printf("%s: %zu local deliveries in 2 s, longest gap %.1f ms, longest call %lu ms\n", c.name,
              local.log.size(), longest, static_cast<unsigned long>(longestCall));
  EXPECT_GE(local.Count(WM_TICK), 2000u / 20u * 9u / 10u) << "the stalled threads held up others";
  EXPECT_LT(longest, 150.0) << "a stall of everybody";
  EXPECT_LT(longestCall, 200u) << "a call waited on a stalled thread";
  for (HSCHEDULE h : handles) EXPECT_EQ(Delete(h), 1);
  EXPECT_EQ(Delete(hLocal), 1);
  for (auto& s : stalled) s.Join();
  CloseHandle(release);
  for (auto& s : stalled) {
    EXPECT_GE(s.window.log.size(), 1u) << "the stalled thread got nothing once it answered";
    for (const auto& d : s.window.log) EXPECT_EQ(d.bInScheduled, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, Stalls,
                         ::testing::Values(StallCase{"Blocked", WM_TICK, true},
                                           StallCase{"BlockedSetText", WM_SETTEXT, true},
                                           StallCase{"Slow", WM_TICK, false},
                                           StallCase{"SlowSetText", WM_SETTEXT, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// A client calls the TIMERFUNC export while its own window's sent schedule
// is due; the procedure then ends its thread, or sleeps 1.5 s. Every other
// schedule goes on delivering, and no other thread sees a delivery in
// progress.
class TimerFuncCaller : public Korvan, public ::testing::WithParamInterface<bool> {};

TEST_P(TimerFuncCaller, CannotFreezeTheLibrary) {
  const bool exits = GetParam();
  auto lpfnTimer = Bind<TIMERFUNCPROC>(hModule, 2);
  TestWindow& local = NewWindow();
  HSCHEDULE hLocal = Schedule(local.hwnd, WM_TICK, 0, 0, 20, 0);
  std::atomic<HSCHEDULE> hClient{0};
  std::atomic<bool> returned{false};
  std::thread client([&] {
    TestWindow w;
    w.onDelivery = [&](TestWindow&, const Delivery&) {
      if (exits) ExitThread(0);
      Sleep(1500);
    };
    MakeWindow(w);
    hClient = Schedule(w.hwnd, WM_TICK, 0, 0, 5, 0);
    Sleep(20);  // due now
    lpfnTimer(nullptr, WM_TIMER, 0, 0);
    returned = true;
    Pump(2000);
    DestroyWindow(w.hwnd);
  });
  std::vector<KORVAN_BOOL> asked;
  const DWORD start = NowMs();
  while (NowMs() - start < 1500) {
    asked.push_back(InScheduled());
    Pump(10);
  }
  client.join();
  EXPECT_TRUE(returned.load());
  const double longest = LongestGap(local.log);
  std::printf("%s: %zu local deliveries in 1.5 s, longest gap %.1f ms\n",
              exits ? "ExitThread" : "Sleep", local.log.size(), longest);
  EXPECT_GE(local.log.size(), 1500u / 20u * 8u / 10u);
  EXPECT_LT(longest, 150.0);
  for (KORVAN_BOOL b : asked)
    EXPECT_EQ(b, 0) << "InScheduledMessage TRUE on a thread in no delivery";
  EXPECT_EQ(Delete(hClient.load()), 1);
  EXPECT_EQ(Delete(hLocal), 1);
}

INSTANTIATE_TEST_SUITE_P(Windows, TimerFuncCaller, ::testing::Values(true, false),
                         [](const auto& param) {
                           return std::string(param.param ? "ProcedureExitsThread"
                                                          : "ProcedureSleeps");
                         });

// The library's thread is never without a due timer (300 posted schedules of
// 1 ms), thread T has two sent 10 ms schedules and a procedure of 3 ms, so
// its next work comes during a delivery and the library's thread owes it a
// carrier, and thread U has one sent 10 ms schedule. An owed carrier goes on
// the library's next turn, due timers or not: T's schedules are served as
// U's is.
TEST_F(Korvan, OwedCarrierGoesWhileATimerIsAlwaysDue) {
  constexpr int kPosted = 300;
  constexpr DWORD kRunMs = 1000;
  TestWindow& busy = NewWindow();
  std::vector<HSCHEDULE> handles;
  for (int i = 0; i < kPosted; ++i) {
    handles.push_back(Schedule(busy.hwnd, WM_TICK + 3, i, 0, 1, SCHEDULE_POST));
    ASSERT_NE(handles.back(), 0);
  }
  WindowThread t, u;
  t.window.onDelivery = [](TestWindow&, const Delivery&) {
    const double until = NowMsExact() + 3;
    while (NowMsExact() < until) {
    }
  };
  t.Start(InScheduled);
  u.Start(InScheduled);
  handles.push_back(Schedule(t.window.hwnd, WM_TICK, 0, 0, 10, 0));
  handles.push_back(Schedule(t.window.hwnd, WM_TICK + 1, 0, 0, 10, 0));
  handles.push_back(Schedule(u.window.hwnd, WM_TICK, 0, 0, 10, 0));
  Pump(kRunMs);
  for (HSCHEDULE h : handles) EXPECT_EQ(Delete(h), 1);
  t.Join();  // the logs are read once their threads have ended
  u.Join();
  const size_t first = t.window.Count(WM_TICK), second = t.window.Count(WM_TICK + 1),
               alone = u.window.Count(WM_TICK);
  std::printf("in %lu ms: T's two schedules %zu and %zu, U's %zu\n",
              static_cast<unsigned long>(kRunMs), first, second, alone);
  EXPECT_GE(alone, 20u) << "the control itself did not get through";
  EXPECT_GE(first, alone / 2) << "T's owed carrier waited for a turn without a due timer";
  EXPECT_GE(second, alone / 2) << "T's owed carrier waited for a turn without a due timer";
}

// A handle given again. A sent schedule names a window by its 16-bit handle,
// which the system takes for whatever window holds that slot now. Thread A
// leaves the work waiting, destroys the window, and a window of thread B
// takes the slot; then A takes a carrier for another window of its own.
// The procedure of B's window is called on B's thread only, where
// SendMessageW would have called it.
std::atomic<unsigned> calledOnItsThread{0}, calledElsewhere{0};
LRESULT CALLBACK ThreadCheckingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TICK) {
    if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId())
      ++calledOnItsThread;
    else
      ++calledElsewhere;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND MakeCheckingWindow() {
  static const bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ThreadCheckingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KorvanThreadChecking";
    return RegisterClassW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, L"KorvanThreadChecking", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

TEST_F(Korvan, HandleGivenAgainIsNotCalledOnTheOldThread) {
  calledOnItsThread = calledElsewhere = 0;
  HANDLE destroy = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE reused = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> first{nullptr}, other{nullptr};
  std::atomic<bool> slotTaken{false}, bDone{false};
  std::atomic<size_t> otherDeliveries{0};
  std::thread a([&] {
    TestWindow own;
    MakeWindow(own);
    other = own.hwnd;
    first = MakeCheckingWindow();
    WaitForSingleObject(destroy, 5000);  // handles no sent message meanwhile
    DestroyWindow(first);
    WaitForSingleObject(reused, 5000);
    Pump(300);
    otherDeliveries = own.Count(WM_TICK + 1);
    DestroyWindow(own.hwnd);
  });
  while (first.load() == nullptr) Sleep(1);
  const auto slot = reinterpret_cast<HWND>(
      static_cast<std::uintptr_t>(LOWORD(reinterpret_cast<std::uintptr_t>(first.load()))));
  ASSERT_EQ(GetWindowThreadProcessId(slot, nullptr), GetWindowThreadProcessId(first, nullptr))
      << "the system does not take 16-bit window handles";
  HSCHEDULE hSlot = Schedule(slot, WM_TICK, 0, 0, 10, 0);
  HSCHEDULE hOther = Schedule(other, WM_TICK + 1, 0, 0, 10, 0);
  ASSERT_TRUE(hSlot && hOther);
  Sleep(50);  // work for both waits on A
  std::thread b([&] {
    WaitForSingleObject(destroy, 5000);
    while (IsWindow(first)) Sleep(1);
    std::vector<HWND> made;
    for (int i = 0; i < 50 && !slotTaken; ++i) {
      made.push_back(MakeCheckingWindow());
      slotTaken = GetWindowThreadProcessId(slot, nullptr) == GetCurrentThreadId();
    }
    SetEvent(reused);
    while (!bDone) Pump(10);
    for (HWND hwnd : made) DestroyWindow(hwnd);
  });
  SetEvent(destroy);
  a.join();
  EXPECT_EQ(Delete(hSlot), 1);
  EXPECT_EQ(Delete(hOther), 1);
  bDone = true;
  b.join();
  CloseHandle(destroy);
  CloseHandle(reused);
  std::printf(
      "slot taken by another thread's window: %s; its procedure called %u times there, "
      "%u on the old thread; the old thread's other window got %zu\n",
      slotTaken ? "yes" : "no", calledOnItsThread.load(), calledElsewhere.load(),
      otherDeliveries.load());
  if (!slotTaken) GTEST_SKIP() << "no window of the other thread took the slot";
  EXPECT_GE(otherDeliveries.load(), 5u);
  EXPECT_EQ(calledElsewhere.load(), 0u) << "a window of another thread was called on this one";
}

// InScheduledMessage is a question about the calling thread: TRUE inside a
// scheduled sent delivery, early and late in a long one and in a procedure
// that the delivery calls in turn; FALSE on a thread in no delivery all the
// while, and on the delivering thread once the delivery has returned.
TEST_F(Korvan, InScheduledMessageAnswersForTheCallingThread) {
  KORVAN_BOOL early = -1, late = -1, nested = -1, afterwards = -1;
  WindowThread busy;
  TestWindow inner;
  inner.onDelivery = [&](TestWindow&, const Delivery&) { nested = InScheduled(); };
  busy.window.onDelivery = [&](TestWindow& self, const Delivery&) {
    if (self.log.size() != 1) return;
    Sleep(100);
    early = InScheduled();
    SendMessageW(inner.hwnd, WM_TICK + 5, 0, 0);
    Sleep(1100);
    late = InScheduled();
  };
  busy.Start(InScheduled, [&] { MakeWindow(inner); });
  HSCHEDULE h = Schedule(busy.window.hwnd, WM_TICK, 0, 0, 20, 0);
  ASSERT_NE(h, 0);
  std::vector<KORVAN_BOOL> asked;
  const DWORD start = NowMs();
  while (NowMs() - start < 1500) {
    asked.push_back(InScheduled());
    Sleep(5);
  }
  EXPECT_EQ(Delete(h), 1);
  Sleep(100);
  busy.stop = true;
  busy.Join();
  std::thread([&] { afterwards = InScheduled(); }).join();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1) << "FALSE late inside a long delivery";
  EXPECT_EQ(nested, 1) << "FALSE in a procedure the delivery called";
  EXPECT_EQ(afterwards, 0);
  size_t wrong = std::count(asked.begin(), asked.end(), 1);
  EXPECT_EQ(wrong, 0u) << "TRUE on a thread in no delivery, " << wrong << " of " << asked.size();
  EXPECT_EQ(InScheduled(), 0);
  for (const auto& d : busy.window.log) EXPECT_EQ(d.bInScheduled, 1);
}

}  // namespace

// The delete rule: a delivery begins when the window's thread takes it from
// the library's table, and after a TRUE delete none begins. 64 window
// threads each make sent schedules to their own window and end after a few;
// every other schedule the window's own thread deletes, and nothing of it
// comes after the delete; the others a thread of the test deletes, then
// sends the window a message: once that has been handled, nothing of the
// schedule comes (at most one that began before the delete comes between).
TEST_F(Korvan, DeleteRuleOnTheWindowsThreadAndAnother) {
  constexpr int kThreads = 64;
  constexpr WPARAM kRounds = 6;
  constexpr UINT WM_SYNC = WM_TICK + 7;
  struct Request {
    HSCHEDULE h;
    HWND hwnd;
    WPARAM n;
    std::atomic<bool>* done;
  };
  SRWLOCK guard = SRWLOCK_INIT;
  std::vector<Request> requests;
  std::atomic<bool> stopDeleter{false};
  std::atomic<int> afterOwnDelete{0}, afterSync{0}, falseDeletes{0}, made{0};
  std::thread deleter([&] {
    while (!stopDeleter) {
      AcquireSRWLockExclusive(&guard);
      std::vector<Request> batch;
      batch.swap(requests);
      ReleaseSRWLockExclusive(&guard);
      for (const Request& r : batch) {
        if (Delete(r.h) != 1) ++falseDeletes;
        DWORD_PTR result = 0;
        SendMessageTimeoutW(r.hwnd, WM_SYNC, r.n, 0, SMTO_NORMAL, 5000, &result);
        *r.done = true;
      }
      Sleep(1);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TestWindow w;
      MakeWindow(w);
      std::atomic<bool> done{false};
      for (WPARAM n = 1; n <= kRounds; ++n) {
        HSCHEDULE h = Schedule(w.hwnd, WM_TICK, n, 0, static_cast<uint16_t>(1 + (n + t) % 4), 0);
        if (h == 0) continue;
        ++made;
        const size_t first = w.log.size();
        Pump(500, [&] { return w.log.size() > first; });
        if (n % 2 == 0) {
          if (Delete(h) != 1) ++falseDeletes;
          const size_t deletedAt = w.log.size();
          Pump(20);
          for (size_t i = deletedAt; i < w.log.size(); ++i)
            afterOwnDelete += w.log[i].message == WM_TICK && w.log[i].wParam == n;
          continue;
        }
        done = false;
        AcquireSRWLockExclusive(&guard);
        requests.push_back({h, w.hwnd, n, &done});
        ReleaseSRWLockExclusive(&guard);
        Pump(5000, [&] { return done.load(); });
        Pump(20);
        bool synced = false;
        for (const auto& d : w.log) {
          if (d.message == WM_SYNC && d.wParam == n) synced = true;
          if (d.message == WM_TICK && d.wParam == n && synced) ++afterSync;
        }
      }
      DestroyWindow(w.hwnd);
    });
  }
  for (auto& thread : threads) thread.join();
  stopDeleter = true;
  deleter.join();
  std::printf("%d schedules on %d threads\n", made.load(), kThreads);
  EXPECT_GE(made.load(), kThreads * static_cast<int>(kRounds) * 9 / 10);
  EXPECT_EQ(falseDeletes.load(), 0);
  EXPECT_EQ(afterOwnDelete.load(), 0) << "deliveries after a TRUE delete on the window's thread";
  EXPECT_EQ(afterSync.load(), 0)
      << "deliveries after a TRUE delete from another thread and a message handled after it";
}
