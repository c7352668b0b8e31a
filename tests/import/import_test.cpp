// import_test.cpp - the emulated host's import library as a client meets it:
// the functions called by name with the module missing, with an export
// missing, with the module there, and with it gone again. The library keeps
// its state for the whole process, so one test walks through them in order.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "korvan/client.h"
#include "korvan/host.h"

namespace {

namespace host = korvan::host;
using korvan::FALSE;
using korvan::TRUE;
using korvan::WORD;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ImportLibrary, SaysWhatIsMissingThenBindsOnceThere) {
  host::Reset();
  KORVAN_HWND hwnd = host::CreateWindow(
      [](KORVAN_HWND, KORVAN_UINT, KORVAN_WPARAM, KORVAN_LPARAM) -> korvan::LRESULT { return 0; });

  // No module on the path: every call returns 0 and says why, naming the
  // module and the path; the same fault is said once.
  host::SetModulePath(KORVAN_TEST_EMPTY_DIR);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ScheduleMessage(hwnd, 0x0400, 0, 0, 100, SCHEDULE_POST), 0);
  EXPECT_EQ(ScheduleMessage(hwnd, 0x0400, 0, 0, 100, SCHEDULE_POST), 0);
  EXPECT_EQ(DeleteScheduledMessage(1), 0);
  EXPECT_EQ(InScheduledMessage(), 0);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(said, "korvan: ScheduleMessage: cannot load the module KORVAN"), 1) << said;
  EXPECT_EQ(Count(said, "korvan: DeleteScheduledMessage: cannot load the module KORVAN"), 1)
      << said;
  EXPECT_EQ(Count(said, "korvan: InScheduledMessage: cannot load the module KORVAN"), 1) << said;
  EXPECT_NE(said.find(KORVAN_TEST_EMPTY_DIR), std::string::npos) << said;

  // A KORVAN without ordinal 11: nothing is bound, the module is let go.
  host::SetModulePath(KORVAN_TEST_PARTIAL_DIR);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ScheduleMessage(hwnd, 0x0400, 0, 0, 100, SCHEDULE_POST), 0);
  EXPECT_EQ(InScheduledMessage(), 0);
  said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the module KORVAN has no export @11 (DELETESCHEDULEDMESSAGE)"),
            std::string::npos)
      << said;
  host::HMODULE hPartial = host::LoadModule("KORVAN");
  ASSERT_NE(hPartial, 0) << host::LastError();
  EXPECT_EQ(host::GetModuleUsage(hPartial), 1) << "the import library kept a reference";
  KORVANCLIENT client;
  WORD wMissing = 0;
  EXPECT_EQ(BindKorvanClient(hPartial, &client, &wMissing), 0);
  EXPECT_EQ(wMissing, KORVAN_ORD_DELETESCHEDULEDMESSAGE);
  EXPECT_EQ(client.lpfnScheduleMessage, nullptr);
  EXPECT_EQ(host::FreeModule(hPartial), TRUE);

  // The real module: the next call binds, and the calls reach it.
  host::SetModulePath(KORVAN_TEST_MODULE_DIR);
  testing::internal::CaptureStderr();
  int nDelivered = 0;
  KORVAN_HWND hCounted = host::CreateWindow(
      [&](KORVAN_HWND, KORVAN_UINT, KORVAN_WPARAM, KORVAN_LPARAM) -> korvan::LRESULT {
        ++nDelivered;
        return 0;
      });
  HSCHEDULE h = ScheduleMessage(hCounted, 0x0400, 0, 0, 100, SCHEDULE_POST);
  EXPECT_NE(h, 0);
  host::RunFor(350);
  EXPECT_EQ(nDelivered, 3);
  EXPECT_EQ(DeleteScheduledMessage(h), TRUE);
  EXPECT_EQ(DeleteScheduledMessage(h), FALSE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Once a binding has been made, the fault said last before it, when it
  // comes again (a new run finds the KORVAN without ordinal 11), is said
  // again, once.
  host::SetModulePath(KORVAN_TEST_PARTIAL_DIR);
  host::Reset();
  testing::internal::CaptureStderr();
  EXPECT_EQ(InScheduledMessage(), 0);
  EXPECT_EQ(InScheduledMessage(), 0);
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(said, "the module KORVAN has no export @11 (DELETESCHEDULEDMESSAGE)"), 1) << said;
}

// The host is single-threaded. A call by name from another thread is refused
// with the call the program made, both before the module is bound (the first
// call would load it) and after.
TEST(ImportLibraryDeathTest, ForeignThreadRefusedByCallName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* call;
    void (*make)();
  };
  const Case cases[] = {
      {"ScheduleMessage", [] { ScheduleMessage(1, 0x0400, 0, 0, 100, SCHEDULE_POST); }},
      {"DeleteScheduledMessage", [] { DeleteScheduledMessage(1); }},
      {"InScheduledMessage", [] { InScheduledMessage(); }},
  };
  for (bool bound : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.call) + (bound ? " once bound" : " before binding"));
      EXPECT_DEATH(
          {
            host::Reset();
            host::SetModulePath(KORVAN_TEST_MODULE_DIR);
            if (bound) InScheduledMessage();
            std::thread(c.make).join();
          },
          std::string(c.call) + " called on a thread that is not the host's");
    }
  }
}

}  // namespace

namespace {

struct Counter {
  int nOld = 0;
  int nNew = 0;
};
Counter gCount;

KORVAN_HWND CountingWindow() {
  return host::CreateWindow(
      [](KORVAN_HWND, KORVAN_UINT message, KORVAN_WPARAM, KORVAN_LPARAM) -> korvan::LRESULT {
        (message == 0x0401 ? gCount.nOld : gCount.nNew)++;
        return 0;
      });
}

// The references held on KORVAN besides the import library's: one taken
// and let go again to look.
int ImportReferences() {
  const host::HMODULE hModule = host::LoadModule("KORVAN");
  const int n = host::GetModuleUsage(hModule) - 1;
  host::FreeModule(hModule);
  return n;
}

// The binding is made once and kept however many calls come; a new run of
// the host, or the module let go by the program itself, makes the next call
// load and bind again, and that call is delivered.
TEST(ImportLibrary, BindsOnceAndAgainAfterAResetOrAnUnload) {
  host::Reset();
  host::SetModulePath(KORVAN_TEST_MODULE_DIR);
  KORVAN_HWND hwnd = CountingWindow();
  for (int i = 0; i < 1000; ++i) {
    HSCHEDULE h = ScheduleMessage(hwnd, 0x0400, 0, 0, 100, SCHEDULE_POST);
    ASSERT_NE(h, 0);
    ASSERT_EQ(DeleteScheduledMessage(h), TRUE);
    ASSERT_EQ(InScheduledMessage(), FALSE);
  }
  EXPECT_EQ(ImportReferences(), 1) << "one reference, however many calls";

  // A schedule left queued when the host starts a new run goes with the run:
  // the new one gets a fresh module, and only its own schedule comes.
  ASSERT_NE(ScheduleMessage(hwnd, 0x0401, 0, 0, 100, SCHEDULE_POST), 0);
  const host::HMODULE hBefore = host::LoadModule("KORVAN");
  const WORD wSegBefore = host::GetModuleDataSegment(hBefore);
  host::FreeModule(hBefore);
  host::Reset();
  gCount = {};
  hwnd = CountingWindow();
  ASSERT_NE(ScheduleMessage(hwnd, 0x0400, 0, 0, 100, SCHEDULE_POST), 0);
  EXPECT_EQ(ImportReferences(), 1);
  const host::HMODULE hAfter = host::LoadModule("KORVAN");
  EXPECT_NE(host::GetModuleDataSegment(hAfter), wSegBefore) << "loaded afresh";
  host::FreeModule(hAfter);
  EXPECT_EQ(host::RunFor(350), host::RunStatus::Ok);
  EXPECT_EQ(gCount.nNew, 3);
  EXPECT_EQ(gCount.nOld, 0) << "the last run's schedule came in this one";

  // The program lets the module go itself, the import library's reference
  // with it: the next call loads it again rather than call into nothing.
  const host::HMODULE hModule = host::LoadModule("KORVAN");
  ASSERT_EQ(host::FreeModule(hModule), TRUE);
  ASSERT_EQ(host::FreeModule(hModule), TRUE);
  ASSERT_EQ(host::GetModuleUsage(hModule), 0);
  gCount = {};
  ASSERT_NE(ScheduleMessage(hwnd, 0x0400, 0, 0, 50, SCHEDULE_POST), 0);
  EXPECT_EQ(ImportReferences(), 1);
  EXPECT_EQ(host::RunFor(120), host::RunStatus::Ok);
  EXPECT_EQ(gCount.nNew, 2);
}

// A new run that a call finds while the module's code is on the stack (a
// procedure the library sends to, from its timer callback called outside
// any loop): the module cannot be let go then, so the binding stays, and the
// call takes no second reference.
TEST(ImportLibrary, ANewRunFoundWhileTheModuleRunsKeepsItsOneReference) {
  host::Reset();
  host::SetModulePath(KORVAN_TEST_MODULE_DIR);
  const KORVAN_HWND first = host::CreateWindow([](auto...) -> korvan::LRESULT { return 0; });
  ASSERT_NE(ScheduleMessage(first, 0x0400, 0, 0, 0, 0), 0);
  ASSERT_EQ(host::Timers().size(), 1u);
  const host::TimerInfo timer = host::Timers()[0];
  EXPECT_EQ(ImportReferences(), 1);

  host::Reset();
  static HSCHEDULE sScheduled;
  sScheduled = 0;
  const KORVAN_HWND again = host::CreateWindow([](KORVAN_HWND hwnd, auto...) -> korvan::LRESULT {
    sScheduled = ScheduleMessage(hwnd, 0x0401, 0, 0, 100, SCHEDULE_POST);
    return 0;
  });
  ASSERT_EQ(again, first) << "the new run gives the first handle out again";
  timer.proc(0, korvan::WM_TIMER, static_cast<korvan::INT16>(timer.id), korvan::GetCurrentTime());
  EXPECT_NE(sScheduled, 0) << "the send came, and the call inside it was made";
  EXPECT_EQ(ImportReferences(), 1);
}

// InScheduledMessage asks the host for nothing, so only the import
// library's own check stands between it and a thread that is not the host's.
TEST(ImportLibraryDeathTest, RefusesAThreadThatIsNotTheHosts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        host::Reset();
        host::SetModulePath(KORVAN_TEST_MODULE_DIR);
        (void)InScheduledMessage();  // bound, on the host's thread
        std::thread([] { (void)InScheduledMessage(); }).join();
      },
      "InScheduledMessage called on a thread that is not the host's");
}

}  // namespace
