// import_test.cpp - the emulated host's import library as a client meets it:
// the functions called by name with the module missing, with an export
// missing, and with the module there. The library keeps its state for the
// whole process, so one test walks through the three in order.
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
