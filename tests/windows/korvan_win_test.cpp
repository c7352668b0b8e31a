// KORVAN.DLL on the real USER services (Wine): the module, delivery, unload,
// threads and other processes.
#include "tests/windows/fixture.h"

namespace {

using namespace korvan_test;

// --- The module -------------------------------------------------------------

TEST_F(Korvan, OrdinalsReachTheNamedExports) {
  struct {
    WORD wOrdinal;
    const char* name;
  } exports[] = {{1, "WEP"},
                 {2, "TIMERFUNC"},
                 {10, "SCHEDULEMESSAGE"},
                 {11, "DELETESCHEDULEDMESSAGE"},
                 {12, "INSCHEDULEDMESSAGE"}};
  for (const auto& e : exports) {
    FARPROC byOrdinal = GetProcAddress(hModule, MAKEINTRESOURCEA(e.wOrdinal));
    EXPECT_NE(byOrdinal, nullptr) << e.name;
    EXPECT_EQ(byOrdinal, GetProcAddress(hModule, e.name)) << e.name;
  }
  for (int nOrdinal : {3, 4, 5, 6, 7, 8, 9, 13})
    EXPECT_EQ(GetProcAddress(hModule, MAKEINTRESOURCEA(nOrdinal)), nullptr) << nOrdinal;
  // Only the upper-case names are exported.
  EXPECT_EQ(GetProcAddress(hModule, "ScheduleMessage"), nullptr);
}

// A load gives every nonzero 16-bit handle once: 65,535 schedules made and
// deleted in one load (the first delivered meanwhile, deleted last) get
// 65,535 handles, none twice, and every delete is TRUE. The next schedule
// gets 0 with ERROR_NOT_ENOUGH_MEMORY. The records take memory as they are
// made, at most 4 MiB in all (3 MiB on x64 under Wine).
TEST_F(Korvan, LoadGivesEveryHandleOnce) {
  constexpr size_t kHandles = 0xFFFF;
  TestWindow& w = NewWindow();
  std::vector<bool> given(kHandles + 1, false);
  size_t twice = 0, deletesFailed = 0;
  // Taken once the first schedule has started the library's thread, whose
  // stack (1 MiB under Wine) is not the records'.
  const HSCHEDULE hFirst = Schedule(w.hwnd, WM_TICK, 0, 0, 30, SCHEDULE_POST);
  EXPECT_EQ(hFirst, 4) << "the emulated host's first handle";
  ASSERT_NE(hFirst, 0);
  const SIZE_T bytesBefore = PrivateBytes();
  given[hFirst] = true;
  for (size_t i = 1; i < kHandles; ++i) {
    const HSCHEDULE h = Schedule(w.hwnd, WM_TICK + 1, 0, 0, 60000, 0);
    ASSERT_NE(h, 0) << "schedule " << i + 1 << " of the load";
    twice += given[h];
    given[h] = true;
    deletesFailed += Delete(h) != 1;
  }
  const SIZE_T bytesAfter = PrivateBytes();
  SetLastError(0);
  EXPECT_EQ(Schedule(w.hwnd, WM_TICK + 1, 0, 0, 60000, 0), 0) << "a 65,536th handle";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(twice, 0u) << "handles given twice";
  EXPECT_FALSE(given[0]);
  Pump(200);
  EXPECT_GE(w.Count(WM_TICK), 3u) << "the first schedule stopped";
  EXPECT_EQ(w.Count(WM_TICK + 1), 0u);
  deletesFailed += Delete(hFirst) != 1;
  EXPECT_EQ(deletesFailed, 0u);
  std::printf("65,535 handles, %zu deletes failed; private bytes %+lld KiB\n", deletesFailed,
              (static_cast<long long>(bytesAfter) - static_cast<long long>(bytesBefore)) / 1024);
  EXPECT_LT(bytesAfter - bytesBefore, SIZE_T{4} << 20);
}

// --- Delivery ----------------------------------------------------------------

struct PeriodicCase {
  const char* name;
  uint16_t wFlags;
  bool bFromQueue;
  KORVAN_BOOL bInScheduled;
};

class Periodic : public Korvan, public ::testing::WithParamInterface<PeriodicCase> {};

std::string CaseName(const ::testing::TestParamInfo<PeriodicCase>& param) {
  return param.param.name;
}

TEST_P(Periodic, DeliversEveryPeriodUntilDeleted) {
  const PeriodicCase& c = GetParam();
  TestWindow& w = NewWindow();
  const LPARAM lParam = static_cast<LPARAM>(-0x123456789LL);  // wider than 32 bits, negative
  // Taken before the call: the library reads the clock inside it, in whole
  // milliseconds, so its due time is at least 49 ms after this.
  const double msStart = NowMsExact();
  HSCHEDULE h = Schedule(w.hwnd, WM_TICK, 0xBEEF, lParam, 50, c.wFlags);
  ASSERT_NE(h, 0);
  Pump(1000);
  EXPECT_EQ(Delete(h), 1);
  // Deleted means stopped: a sent delivery not begun is taken back. A posted
  // one may already be in the queue; it is there by now, and is taken first.
  if (c.bFromQueue) Pump(0);
  size_t delivered = w.log.size();
  Pump(200);
  EXPECT_EQ(w.log.size(), delivered) << "delivered after it was deleted";

  // Ideal: 20 in 1000 ms. Each period starts when the entry is re-queued,
  // so lateness adds up and never lets a period come short.
  EXPECT_GE(delivered, 10u);
  EXPECT_LE(delivered, 21u);
  ASSERT_GE(w.log.size(), 2u);
  EXPECT_GE(w.log[0].msAt - msStart, 49.0);
  // What arrives is seen when the loop gets to it, so one gap may lose what
  // the one before lost to a late loop; the mean is the library's period.
  const double msMean =
      (w.log.back().msAt - w.log.front().msAt) / static_cast<double>(w.log.size() - 1);
  EXPECT_GE(msMean, 49.0) << Describe(Gaps(w.log));
  for (DWORD g : Gaps(w.log)) EXPECT_GE(g, 25u) << Describe(Gaps(w.log));
  for (const auto& d : w.log) {
    EXPECT_EQ(d.wParam, 0xBEEFu);
    EXPECT_EQ(d.lParam, lParam);
    EXPECT_EQ(d.bFromQueue, c.bFromQueue);
    EXPECT_EQ(d.bInScheduled, c.bInScheduled);
  }
  EXPECT_EQ(InScheduled(), 0);
  std::printf("%s: %zu deliveries, mean period %.2f ms, gaps %s\n", c.name, delivered, msMean,
              Describe(Gaps(w.log)).c_str());
}

// Bits above bit 0 change nothing; the high byte is dropped.
INSTANTIATE_TEST_SUITE_P(Windows, Periodic,
                         ::testing::Values(PeriodicCase{"Posted", SCHEDULE_POST, true, 0},
                                           PeriodicCase{"Sent", 0, false, 1},
                                           PeriodicCase{"PostedHighBits", 0x0181, true, 0},
                                           PeriodicCase{"SentHighBits", 0x0100, false, 1}),
                         CaseName);

TEST_F(Korvan, DeleteFromInsideItsOwnSentDelivery) {
  HSCHEDULE hSelf = 0;
  KORVAN_BOOL bDeleted = -1;
  TestWindow& w = NewWindow([&](TestWindow&, const Delivery&) {
    if (bDeleted == -1) bDeleted = Delete(hSelf);
  });
  TestWindow& other = NewWindow();
  hSelf = Schedule(w.hwnd, WM_TICK, 0, 0, 30, 0);
  HSCHEDULE hOther = Schedule(other.hwnd, WM_TICK, 0, 0, 40, 0);
  ASSERT_NE(hSelf, 0);
  ASSERT_NE(hOther, 0);
  Pump(400);
  EXPECT_EQ(bDeleted, 1);
  EXPECT_EQ(w.log.size(), 1u);
  EXPECT_EQ(w.log[0].bInScheduled, 1);
  EXPECT_GE(other.log.size(), 5u) << "the timer was not re-armed for the next head";
  EXPECT_EQ(Delete(hSelf), 0);
  EXPECT_EQ(Delete(hOther), 1);
}

// A sent delivery that runs a message loop of its own. No scheduled sent
// delivery starts on this thread while it runs: the ones that come due for
// this thread's windows wait in the library's table and go out, one after
// another, once it has returned. Posted ones are the queue's and come in the
// loop, and the timer goes on meanwhile, driven by one timer.
TEST_F(Korvan, NestedLoopInsideSentDelivery) {
  size_t sentAtStart = 0, sentAtEnd = 0, postedAtStart = 0, postedAtEnd = 0;
  KORVAN_BOOL bInScheduledAtEnd = -1;
  DWORD dwReturned = 0;
  HSCHEDULE hD = 0;
  TestWindow& other = NewWindow();
  auto sentToOther = [&] { return other.Count(WM_TICK) + other.Count(WM_TICK + 2); };
  TestWindow& w = NewWindow([&](TestWindow& self, const Delivery&) {
    if (self.log.size() != 1) return;
    sentAtStart = sentToOther();
    postedAtStart = other.Count(WM_TICK + 1);
    hD = Schedule(other.hwnd, WM_TICK + 2, 0, 0, 20, 0);
    Pump(300);
    sentAtEnd = sentToOther();
    postedAtEnd = other.Count(WM_TICK + 1);
    bInScheduledAtEnd = InScheduled();
    dwReturned = NowMs();
  });
  HSCHEDULE hA = Schedule(w.hwnd, WM_TICK, 0, 0, 50, 0);
  HSCHEDULE hB = Schedule(other.hwnd, WM_TICK, 0, 0, 20, 0);
  HSCHEDULE hC = Schedule(other.hwnd, WM_TICK + 1, 0, 0, 20, SCHEDULE_POST);
  ASSERT_TRUE(hA && hB && hC);
  Pump(600, [&] { return dwReturned != 0; });
  ASSERT_NE(dwReturned, 0u) << "the first delivery never came";
  EXPECT_EQ(InScheduled(), 0);
  size_t before = other.Count(WM_TICK);
  Pump(200);
  ASSERT_NE(hD, 0);
  EXPECT_EQ(sentAtEnd, sentAtStart) << "a sent delivery ran inside another on its thread";
  EXPECT_GE(postedAtEnd - postedAtStart, 5u) << "the timer stopped during a delivery";
  EXPECT_EQ(bInScheduledAtEnd, 1);
  size_t after = other.Count(WM_TICK) - before;
  EXPECT_GE(after, 3u) << "deliveries did not resume";
  // Entries due every 20 ms share one timer: a timer left behind by the
  // re-arms would add deliveries of its own.
  EXPECT_LE(after, 200u / 20u + 2u) << "more than one timer is armed";
  EXPECT_GE(other.Count(WM_TICK + 2), 3u);
  std::printf("nested loop: %zu posted in it; %zu of B in 200 ms after\n",
              postedAtEnd - postedAtStart, after);
  for (HSCHEDULE h : {hA, hB, hC, hD}) EXPECT_EQ(Delete(h), 1);
}

// A schedule for a window that has gone stays queued; its deliveries fail
// quietly and the other schedules go on.
TEST_F(Korvan, DestroyedWindow) {
  TestWindow& gone = NewWindow();
  TestWindow& live = NewWindow();
  HSCHEDULE hSent = Schedule(gone.hwnd, WM_TICK, 0, 0, 20, 0);
  HSCHEDULE hPosted = Schedule(gone.hwnd, WM_TICK, 0, 0, 20, SCHEDULE_POST);
  HSCHEDULE hLive = Schedule(live.hwnd, WM_TICK, 0, 0, 30, 0);
  Pump(100);
  EXPECT_GE(gone.log.size(), 4u);
  ASSERT_TRUE(DestroyWindow(gone.hwnd));
  size_t goneCount = gone.log.size(), liveCount = live.log.size();
  Pump(300);
  EXPECT_EQ(gone.log.size(), goneCount);
  EXPECT_GE(live.log.size() - liveCount, 6u);
  EXPECT_EQ(Delete(hSent), 1);
  EXPECT_EQ(Delete(hPosted), 1);
  EXPECT_EQ(Delete(hLive), 1);
}

// A at 400 ms and B at 1000 ms (100 and 250 scaled by 4 for the real
// timer): A A B A A, then at 2000 both come due together and go out on
// consecutive callbacks. Which one first depends on a millisecond of
// lateness of the real clock (B's re-queue at 1000 against A's at 1600); the
// tie itself is checked in virtual time on the emulated host.
TEST_F(Korvan, TwoSchedulesInDueOrder) {
  TestWindow& w = NewWindow();
  HSCHEDULE hA = Schedule(w.hwnd, WM_TICK, 'A', 0, 400, 0);
  HSCHEDULE hB = Schedule(w.hwnd, WM_TICK, 'B', 0, 1000, 0);
  DWORD dwStart = NowMs();
  ASSERT_TRUE(hA && hB);
  Pump(3000, [&] { return w.log.size() >= 7; });
  std::string order, times;
  for (const auto& d : w.log) {
    order += static_cast<char>(d.wParam);
    times += std::to_string(d.dwTick - dwStart) + " ";
  }
  ASSERT_EQ(order.size(), 7u) << "at " << times;
  EXPECT_EQ(order.substr(0, 5), "AABAA") << "at " << times;
  EXPECT_TRUE(order.substr(5) == "BA" || order.substr(5) == "AB") << "at " << times;
  EXPECT_LE(w.log[6].dwTick - w.log[5].dwTick, 30u) << "the tie did not go out together";
  std::printf("order %s at %s\n", order.c_str(), times.c_str());
  EXPECT_EQ(Delete(hA), 1);
  EXPECT_EQ(Delete(hB), 1);
}

// Entries that are due together go out one per callback, in queue order,
// back to back: the host runs the next callback at once when the re-arm is
// 0 (the head is due), with no minimum interval between them.
TEST_F(Korvan, DueBacklogDrainsBackToBack) {
  constexpr size_t kEntries = 10;
  TestWindow& w = NewWindow();
  std::vector<HSCHEDULE> handles;
  for (size_t i = 0; i < kEntries; ++i) handles.push_back(Schedule(w.hwnd, WM_TICK, i, 0, 200, 0));
  Pump(1000, [&] { return w.log.size() >= kEntries; });
  ASSERT_EQ(w.log.size(), kEntries);
  std::vector<DWORD> gaps = Gaps(w.log);
  DWORD dwSpan = w.log.back().dwTick - w.log.front().dwTick;
  for (size_t i = 0; i < kEntries; ++i) EXPECT_EQ(w.log[i].wParam, i) << "out of queue order";
  // A 10 ms minimum per callback would take 90 ms.
  EXPECT_LT(dwSpan, 40u) << Describe(gaps);
  RecordProperty("backlog_span_ms", static_cast<int>(dwSpan));
  std::printf("%zu due entries drained in %lu ms, gaps %s\n", kEntries,
              static_cast<unsigned long>(dwSpan), Describe(gaps).c_str());
  for (HSCHEDULE h : handles) EXPECT_EQ(Delete(h), 1);
}

// --- Unload ------------------------------------------------------------------

// The library's thread holds its own reference to the module while a timer
// is armed, so a FreeLibrary with a schedule queued, on the client's thread
// or another, leaves the module loaded and the schedule running: nothing can
// fire into freed code, and DllMain waits for nothing. Loaded again, the
// client deletes it; the thread then ends with the timer's last callback and
// takes the module with it. The next load starts from fresh static data.
TEST_F(Korvan, FreeLibraryWithATimerArmedOnThisThreadOrAnother) {
  for (bool bOtherThread : {false, true}) {
    SCOPED_TRACE(bOtherThread ? "another thread" : "this thread");
    auto onThread = [&](const std::function<void()>& fn) {
      if (bOtherThread)
        std::thread(fn).join();
      else
        fn();
    };
    TestWindow& w = NewWindow();
    w.lpfnInScheduled = nullptr;  // not called once the module may be gone
    HSCHEDULE h = Schedule(w.hwnd, WM_TICK, 0, 0, 20, 0);
    ASSERT_NE(h, 0);
    Pump(500, [&] { return w.log.size() >= 2; });
    ASSERT_GE(w.log.size(), 2u);
    onThread([m = hModule] { FreeLibrary(m); });
    hModule = nullptr;
    size_t delivered = w.log.size();
    Pump(200);
    EXPECT_NE(GetModuleHandleW(L"KORVAN.DLL"), nullptr) << "unloaded under its own timer";
    EXPECT_GE(w.log.size() - delivered, 5u) << "a schedule stopped without being deleted";

    onThread([&] {
      HMODULE hAgain = LoadLibraryW(L"KORVAN.DLL");
      auto lpfnDelete = Bind<DELETEPROC>(hAgain, 11);
      EXPECT_EQ(lpfnDelete(h), 1);
      FreeLibrary(hAgain);
    });
    Pump(500, [] { return GetModuleHandleW(L"KORVAN.DLL") == nullptr; });
    EXPECT_EQ(GetModuleHandleW(L"KORVAN.DLL"), nullptr) << "the library's thread did not end";
    delivered = w.log.size();
    Pump(100);
    EXPECT_EQ(w.log.size(), delivered) << "delivered after it was deleted";

    SetUp();
    EXPECT_EQ(Delete(h), 0) << "the reload kept the old queue";
    HSCHEDULE hNew = Schedule(w.hwnd, WM_TICK, 0, 0, 20, 0);
    Pump(200);
    EXPECT_GE(w.log.size() - delivered, 4u);
    EXPECT_EQ(Delete(hNew), 1);
  }
}

// Two plug-ins that each bring their own copy of the library: KORVAN.DLL and
// the same file under another name, each with a sent 20 ms schedule to one
// window of this thread. Each copy keeps its deliveries whatever the other
// does: the newer copy's hook passes on every carrier that is not its own.
TEST_F(Korvan, TwoCopiesInOneProcessKeepTheirOwnDeliveries) {
  wchar_t szPath[MAX_PATH];
  const DWORD n = GetModuleFileNameW(hModule, szPath, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring original(szPath, n);
  const std::wstring copy = original.substr(0, original.find_last_of(L"\\/") + 1) + L"KORVAN2.DLL";
  ASSERT_TRUE(CopyFileW(original.c_str(), copy.c_str(), FALSE)) << GetLastError();
  HMODULE hCopy = LoadLibraryW(copy.c_str());
  ASSERT_NE(hCopy, nullptr);
  ASSERT_NE(hCopy, hModule);
  KORVANCLIENT other;
  ASSERT_TRUE(BindKorvanClient(hCopy, &other, nullptr));
  TestWindow& w = NewWindow();
  HSCHEDULE hFirst = Schedule(w.hwnd, WM_TICK, 0, 0, 20, 0);
  ASSERT_NE(hFirst, 0);
  Pump(500);
  const size_t alone = w.Count(WM_TICK);
  HSCHEDULE hSecond = other.lpfnScheduleMessage(w.hwnd, WM_TICK + 1, 0, 0, 20, 0);
  ASSERT_NE(hSecond, 0);
  Pump(100);
  const size_t firstBefore = w.Count(WM_TICK), secondBefore = w.Count(WM_TICK + 1);
  Pump(500);
  const size_t first = w.Count(WM_TICK) - firstBefore, second = w.Count(WM_TICK + 1) - secondBefore;
  EXPECT_EQ(Delete(hFirst), 1);
  EXPECT_EQ(other.lpfnDeleteScheduledMessage(hSecond), 1);
  FreeLibrary(hCopy);
  std::printf("first copy alone: %zu in 500 ms; together: %zu and %zu in 500 ms\n", alone, first,
              second);
  EXPECT_GE(alone, 15u);
  EXPECT_GE(first, 15u) << "the second copy took the first copy's carriers";
  EXPECT_GE(second, 15u);
}

// --- Threads -------------------------------------------------------------------

// Deliveries reach each window on its own thread, posted or sent, whichever
// thread scheduled them; nothing is delivered on the library's thread.
TEST_F(Korvan, DeliveriesReachEachWindowOnItsOwnThread) {
  struct Remote {
    TestWindow window;
    std::atomic<DWORD> dwThread{0};
    std::thread thread;
  };
  std::atomic<bool> bStop{false};
  Remote remotes[2];
  for (auto& r : remotes) {
    r.window.lpfnInScheduled = InScheduled;
    r.thread = std::thread([&] {
      MakeWindow(r.window);
      r.dwThread = GetCurrentThreadId();
      while (!bStop) Pump(20);
      DestroyWindow(r.window.hwnd);
    });
  }
  for (auto& r : remotes)
    while (r.dwThread.load() == 0) Sleep(1);
  TestWindow& local = NewWindow();
  std::vector<HSCHEDULE> handles;
  std::thread([&] {  // scheduled from a thread that then ends
    handles.push_back(Schedule(remotes[0].window.hwnd, WM_TICK, 0, 0, 30, SCHEDULE_POST));
    handles.push_back(Schedule(remotes[1].window.hwnd, WM_TICK, 0, 0, 30, 0));
    handles.push_back(Schedule(local.hwnd, WM_TICK, 0, 0, 30, 0));
  })
      .join();
  for (HSCHEDULE h : handles) ASSERT_NE(h, 0);
  Pump(400);
  bStop = true;
  for (auto& r : remotes) r.thread.join();
  for (const auto& r : remotes) {
    EXPECT_GE(r.window.log.size(), 6u);
    for (const auto& d : r.window.log) EXPECT_EQ(d.dwThread, r.dwThread.load());
  }
  for (const auto& d : remotes[1].window.log) EXPECT_EQ(d.bInScheduled, 1);
  EXPECT_GE(local.log.size(), 6u);
  for (const auto& d : local.log) EXPECT_EQ(d.dwThread, GetCurrentThreadId());
  for (HSCHEDULE h : handles) EXPECT_EQ(Delete(h), 1);
}

// A call that changes nothing makes no thread special: a worker that asks
// InScheduledMessage, deletes what is not there and then blocks without
// pumping holds up no other thread's call and no schedule.
TEST_F(Korvan, CallsThatChangeNothingMakeNoThreadSpecial) {
  HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> bCalled{false};
  std::thread worker([&] {
    EXPECT_EQ(InScheduled(), 0);
    EXPECT_EQ(Delete(0x1234), 0);
    bCalled = true;
    WaitForSingleObject(hRelease, 5000);  // blocks, no message loop
  });
  while (!bCalled) Sleep(1);
  TestWindow& w = NewWindow();
  DWORD dwStart = NowMs();
  HSCHEDULE h = Schedule(w.hwnd, WM_TICK, 0, 0, 30, 0);
  EXPECT_LT(NowMs() - dwStart, 100u) << "the call waited on the blocked worker";
  ASSERT_NE(h, 0);
  Pump(400);
  EXPECT_GE(w.log.size(), 8u);
  SetEvent(hRelease);
  worker.join();
  CloseHandle(hRelease);
  EXPECT_EQ(Delete(h), 1);
}

// A schedule made on a thread that then ends keeps its period: the timer is
// the library's, not the thread's.
TEST_F(Korvan, ScheduleOutlivesTheThreadThatMadeIt) {
  TestWindow& w = NewWindow();
  HSCHEDULE hSent = 0, hPosted = 0;
  std::thread([&] {
    hSent = Schedule(w.hwnd, WM_TICK, 0, 0, 100, 0);
    hPosted = Schedule(w.hwnd, WM_TICK + 1, 0, 0, 100, SCHEDULE_POST);
  }).join();
  ASSERT_TRUE(hSent && hPosted);
  Pump(1050);
  EXPECT_GE(w.Count(WM_TICK), 8u);
  EXPECT_LE(w.Count(WM_TICK), 10u);
  EXPECT_GE(w.Count(WM_TICK + 1), 8u);
  EXPECT_EQ(Delete(hSent), 1);
  EXPECT_EQ(Delete(hPosted), 1);
}

// A window whose thread blocks without pumping: the sent delivery to it waits
// in the library's table for that thread, and nobody waits for it. The other
// schedules go on, every call from elsewhere returns at once, and once the
// thread pumps again it gets the delivery that was waiting and then its
// period again.
TEST_F(Korvan, BlockedWindowThreadHoldsUpNoOne) {
  TestWindow blocked;
  std::atomic<bool> bReady{false}, bStop{false};
  HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([&] {
    MakeWindow(blocked);
    bReady = true;
    WaitForSingleObject(hRelease, 10000);  // no message loop while it blocks
    while (!bStop) Pump(20);
    DestroyWindow(blocked.hwnd);
  });
  while (!bReady) Sleep(1);
  TestWindow& w = NewWindow();
  HSCHEDULE hBlocked = Schedule(blocked.hwnd, WM_TICK, 0, 0, 30, 0);
  HSCHEDULE hLocal = Schedule(w.hwnd, WM_TICK, 0, 0, 50, 0);
  ASSERT_TRUE(hBlocked && hLocal);
  DWORD dwLongestCall = 0;
  DWORD dwStart = NowMs();
  while (NowMs() - dwStart < 2500) {
    DWORD dwCall = NowMs();
    HSCHEDULE hProbe = Schedule(w.hwnd, WM_TICK + 1, 0, 0, 60000, 0);
    EXPECT_EQ(Delete(hProbe), 1);
    dwLongestCall = std::max<DWORD>(dwLongestCall, NowMs() - dwCall);
    Pump(20);
  }
  size_t local = w.Count(WM_TICK);
  EXPECT_EQ(blocked.log.size(), 0u);
  SetEvent(hRelease);
  Pump(500);
  bStop = true;
  worker.join();
  CloseHandle(hRelease);
  // 50 in 2500 ms ideally; the blocked thread costs none of them.
  EXPECT_GE(local, 2500u / 50u * 8u / 10u) << "the blocked thread held up others";
  EXPECT_LT(dwLongestCall, 100u) << "a call waited on the blocked thread";
  EXPECT_GE(blocked.log.size(), 5u) << "the answering thread got no deliveries again";
  std::printf("blocked: %zu local deliveries in 2500 ms, longest call %lu ms, %zu after release\n",
              local, static_cast<unsigned long>(dwLongestCall), blocked.log.size());
  EXPECT_EQ(Delete(hBlocked), 1);
  EXPECT_EQ(Delete(hLocal), 1);
}

// A window of another thread, reached by a scheduled SendMessage: its
// procedure sees the delivery in progress and deletes its own schedule.
TEST_F(Korvan, WindowOnAnotherThreadDeletesItsOwnSchedule) {
  std::atomic<HWND> hwndRemote{nullptr};
  std::atomic<bool> bStop{false};
  std::atomic<HSCHEDULE> hRemote{0};
  auto remote = std::make_unique<TestWindow>();
  KORVAN_BOOL bDeleted = -1;
  remote->lpfnInScheduled = InScheduled;
  remote->onDelivery = [&](TestWindow&, const Delivery&) {
    if (bDeleted == -1) bDeleted = Delete(hRemote.load());
  };
  std::thread worker([&] {
    hwndRemote = MakeWindow(*remote);
    while (!bStop) Pump(20);
    DestroyWindow(remote->hwnd);
  });
  while (hwndRemote.load() == nullptr) Sleep(1);
  hRemote = Schedule(hwndRemote.load(), WM_TICK, 0, 0, 30, 0);
  ASSERT_NE(hRemote.load(), 0);
  Pump(400);
  bStop = true;
  worker.join();
  ASSERT_EQ(remote->log.size(), 1u);
  EXPECT_EQ(remote->log[0].bInScheduled, 1);
  EXPECT_NE(remote->log[0].dwThread, GetCurrentThreadId());
  EXPECT_EQ(bDeleted, 1);
  EXPECT_EQ(Delete(hRemote.load()), 0);
}

// TIMERFUNC called by a client on another thread: a callback that finds the
// head not due delivers nothing and only re-arms the one timer, so the
// period is kept.
TEST_F(Korvan, TimerFuncExportFromAnotherThread) {
  TestWindow& w = NewWindow();
  auto lpfnTimer = Bind<TIMERFUNCPROC>(hModule, 2);
  HSCHEDULE h = Schedule(w.hwnd, WM_TICK, 0, 0, 50, 0);
  Pump(500, [&] { return w.log.size() >= 1; });
  ASSERT_EQ(w.log.size(), 1u);
  std::atomic<int> nResult{-1};
  std::thread worker([&] { nResult = lpfnTimer(nullptr, WM_TIMER, 0, 0); });
  Pump(1000, [&] { return nResult.load() != -1; });
  worker.join();
  EXPECT_EQ(nResult.load(), 1);
  size_t before = w.log.size();
  Pump(500);
  // 10 in 500 ms with one timer; a second one would deliver early.
  EXPECT_GE(w.log.size() - before, 8u);
  EXPECT_LE(w.log.size() - before, 11u) << "more than one timer is driving the queue";
  // A callback that delivered early would show as a short gap.
  for (DWORD g : Gaps(w.log)) EXPECT_GE(g, 40u) << Describe(Gaps(w.log));
  EXPECT_EQ(Delete(h), 1);
}

// --- Other processes -----------------------------------------------------------

long RunHostile(const std::wstring& arguments, DWORD limitMs) {
  return Hostile(arguments).Finish(limitMs);
}

// Another process finds no window of the library but its message-only
// STATIC one on this thread, and whatever it posts or sends (WM_CLOSE to
// that window, a code address with its argument, WM_TIMER with a callback,
// WM_QUIT, the library's own trigger message, random messages with random
// parameters, to every thread of this process) runs nothing and closes
// nothing: this process goes on, and so do its schedules.
TEST_F(Korvan, HostileProcessReachesNothing) {
  TestWindow& w = NewWindow();
  HSCHEDULE h = Schedule(w.hwnd, WM_TICK, 0x77, 0, 30, 0);
  ASSERT_NE(h, 0);
  Pump(300, [&] { return w.log.size() >= 2; });
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, L"KorvanGate", nullptr), nullptr);
  const std::vector<HWND> librarys = LibraryWindowsOf(GetCurrentThreadId());
  EXPECT_EQ(librarys.size(), 1u);
  for (unsigned uSeed : {1u, 2u, 3u}) {
    long exitCode = RunHostile(
        std::to_wstring(GetCurrentProcessId()) + L" 300 " + std::to_wstring(uSeed), 20000);
    EXPECT_EQ(exitCode, 0)
        << "windows of the library's found other than its message-only STATIC one (100: it "
           "could not run)";
  }
  size_t before = w.log.size();
  Pump(300);
  EXPECT_GE(w.log.size() - before, 6u) << "the schedule stopped";
  for (const auto& d : w.log) EXPECT_EQ(d.wParam, 0x77u);
  EXPECT_EQ(LibraryWindowsOf(GetCurrentThreadId()), librarys)
      << "another process closed the library's window";
  EXPECT_EQ(Delete(h), 1);
  Pump(100);
  EXPECT_EQ(InScheduled(), 0);
}

// Four threads of another process post thread messages to every thread of
// this one but the test's (the library's among them) for 3 s. A 50 ms
// schedule keeps at least 90% of its deliveries during the flood and its
// period after it: nothing another process posts is work for the library.
TEST_F(Korvan, FloodFromAnotherProcessDelaysNothing) {
  TestWindow& w = NewWindow();
  HSCHEDULE h = Schedule(w.hwnd, WM_TICK, 0, 0, 50, SCHEDULE_POST);
  ASSERT_NE(h, 0);
  Pump(200);
  const size_t beforeFlood = w.log.size();
  const double start = NowMsExact();
  long exitCode = RunHostile(L"flood " + std::to_wstring(GetCurrentProcessId()) + L" " +
                                 std::to_wstring(GetCurrentThreadId()) + L" 3000",
                             10000);
  const double floodMs = NowMsExact() - start;
  const size_t during = w.log.size() - beforeFlood;
  EXPECT_EQ(exitCode, 0);
  Pump(1000);
  const size_t after = w.log.size() - beforeFlood - during;
  std::printf("flood: %zu deliveries in %.0f ms of flood, %zu in the 1000 ms after\n", during,
              floodMs, after);
  EXPECT_GE(static_cast<double>(during), floodMs / 50.0 * 0.9 - 1);
  EXPECT_GE(after, 18u) << "the period did not come back after the flood";
  EXPECT_EQ(Delete(h), 1);
}

// A window of another process whose thread blocks 1.5 s on its first
// delivery: sent with SendMessageCallbackW, nobody waits for it; a message
// that only goes synchronously (WM_SETTEXT) costs the others the 1 s bound
// once, and never again while the thread does not answer. Once it pumps
// again it gets its deliveries.
class Remote : public Korvan, public ::testing::WithParamInterface<UINT> {};

TEST_P(Remote, BlockedWindowOfAnotherProcess) {
  const UINT message = GetParam();
  static const wchar_t kText[] = L"korvan";
  Hostile remote(L"window 1500 3500");
  ASSERT_TRUE(remote.started);
  HWND hwndRemote = nullptr;
  for (DWORD start = NowMs(); hwndRemote == nullptr && NowMs() - start < 5000; Sleep(10))
    hwndRemote = FindWindowExW(HWND_MESSAGE, nullptr, L"KorvanRemoteWindow", nullptr);
  ASSERT_NE(hwndRemote, nullptr);
  TestWindow& local = NewWindow();
  HSCHEDULE hRemote = Schedule(hwndRemote, message, 0, reinterpret_cast<LPARAM>(kText), 20, 0);
  HSCHEDULE hLocal = Schedule(local.hwnd, WM_TICK, 0, 0, 20, SCHEDULE_POST);
  ASSERT_TRUE(hRemote && hLocal);
  Pump(3000);
  size_t stalls = 0;
  double longest = 0;
  for (size_t i = 1; i < local.log.size(); ++i) {
    const double gap = local.log[i].msAt - local.log[i - 1].msAt;
    longest = std::max(longest, gap);
    stalls += gap > 150.0;
  }
  const long got = remote.Finish(5000);
  ASSERT_GE(local.log.size(), 2u);
  const double span = local.log.back().msAt - local.log.front().msAt;
  std::printf(
      "remote %s: %zu local deliveries in %.0f ms, longest gap %.0f ms, %zu stalls; the "
      "remote window got %ld\n",
      message == WM_SETTEXT ? "WM_SETTEXT" : "WM_APP + 1", local.log.size(), span, longest, stalls,
      got);
  EXPECT_GE(span / static_cast<double>(local.log.size() - 1), 19.0) << "deliveries came early";
  if (message == WM_SETTEXT) {
    EXPECT_LE(stalls, 1u) << "the bound was paid more than once";
    EXPECT_LT(longest, 1000.0 + 150.0);
  } else {
    EXPECT_EQ(stalls, 0u);
  }
  EXPECT_GE(got, 10) << "the remote window got no deliveries once it answered";
  EXPECT_EQ(Delete(hRemote), 1);
  EXPECT_EQ(Delete(hLocal), 1);
}

INSTANTIATE_TEST_SUITE_P(Windows, Remote, ::testing::Values(UINT{WM_TICK}, UINT{WM_SETTEXT}),
                         [](const auto& param) {
                           return std::string(param.param == WM_SETTEXT ? "SetText" : "Plain");
                         });

// Two window threads of another process, one blocked 1.5 s on its first
// delivery and one answering each: the answers of the one clear nothing of
// the other's, so nothing piles up for the blocked thread while it does not
// answer, and once it pumps again it gets its period's share, not a burst.
TEST_F(Korvan, RemoteAnswerClearsOnlyItsOwnThread) {
  Hostile remote(L"pair 1500 3500");
  ASSERT_TRUE(remote.started);
  HWND hwndBlocked = nullptr;
  HWND hwndAnswering = nullptr;
  for (DWORD start = NowMs(); (!hwndBlocked || !hwndAnswering) && NowMs() - start < 5000;
       Sleep(10)) {
    hwndBlocked = FindWindowExW(HWND_MESSAGE, nullptr, L"KorvanRemoteBlocked", nullptr);
    hwndAnswering = FindWindowExW(HWND_MESSAGE, nullptr, L"KorvanRemoteAnswering", nullptr);
  }
  ASSERT_TRUE(hwndBlocked && hwndAnswering);
  // At 40 ms no more than 2 fall in any 50 ms.
  HSCHEDULE hAnswering = Schedule(hwndAnswering, WM_TICK, 0, 0, 40, 0);
  HSCHEDULE hBlocked = Schedule(hwndBlocked, WM_TICK, 0, 0, 40, 0);
  ASSERT_TRUE(hAnswering && hBlocked);
  const long soonAfter = remote.Finish(8000);
  EXPECT_NE(soonAfter, 101) << "a window got too few deliveries to tell";
  EXPECT_GE(soonAfter, 0) << "the other process did not finish";
  EXPECT_LE(soonAfter, 2) << "deliveries piled up for the blocked thread";
  EXPECT_EQ(Delete(hBlocked), 1);
  EXPECT_EQ(Delete(hAnswering), 1);
}

}  // namespace
