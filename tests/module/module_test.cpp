// module_test.cpp - KORVAN as its clients meet it: loaded by name through
// the host's loader, bound by name or ordinal, shared, unloaded and loaded
// again.
#include <dlfcn.h>

#include <map>
#include <string>
#include <vector>

#include "korvan/client.h"
#include "platform/emu/module_table.h"
#include "tests/module/fixture.h"

namespace korvan::test {
namespace {

using PSCHEDULE = PFNSCHEDULEMESSAGE;
using PDELETE = PFNDELETESCHEDULEDMESSAGE;
using PINSCHEDULED = PFNINSCHEDULEDMESSAGE;

// Start of the range Windows leaves to a program's own messages; tests add 1 or 2 to tell
// schedules apart.
constexpr UINT WM_USER = 0x0400;

// One delivery as the window saw it: the host's emulated time, the message, and whether it was
// sent rather than posted.
struct Got {
  host::Millis t;
  UINT message;
  bool sent;
};

class KorvanModuleTest : public LoaderTest {
 protected:
  // A window that records what reaches it.
  HWND Window() {
    // The lambda holds a pointer to the fixture, so the window must get no message once the
    // fixture is gone. The delivery is recorded before the hook runs, which lets a hook read
    // got.size() as the number of the current delivery.
    return host::CreateWindow([this](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
      got.push_back({host::Now(), message, host::InSendMessage() != FALSE});
      if (onMessage) onMessage(message);
      return 0;
    });
  }

  std::vector<Got> got;
  // Optional, and looked up at each delivery, so a test may set it before or after it makes the
  // window. Calling an empty std::function would throw, hence the check in Window.
  std::function<void(UINT)> onMessage;
};

TEST_F(KorvanModuleTest, NameAndOrdinalReachTheSameFunctions) {
  host::HMODULE h = Load("KORVAN");
  ASSERT_NE(h, 0);
  struct {
    const char* name;
    WORD ordinal;
  } exports[] = {{"WEP", 1},
                 {"TIMERFUNC", 2},
                 {"SCHEDULEMESSAGE", 10},
                 {"DELETESCHEDULEDMESSAGE", 11},
                 {"INSCHEDULEDMESSAGE", 12}};
  std::vector<host::FARPROC> seen;
  for (const auto& e : exports) {
    host::FARPROC byName = host::GetProcAddress(h, e.name);
    ASSERT_NE(byName, nullptr) << e.name << ": " << host::LastError();
    EXPECT_EQ(byName, host::GetProcAddress(h, e.ordinal)) << e.name;
    // Five names must give five addresses; otherwise two exports bound to one function would still
    // pass the name against ordinal check.
    for (host::FARPROC p : seen) EXPECT_NE(p, byName) << e.name << " shares an address";
    seen.push_back(byName);
  }

  // What ordinals 10, 11 and 12 reach behaves as the client functions, and
  // what ordinal 2 reaches is the callback the library hands its timer.
  auto pSchedule = Proc<PSCHEDULE>(h, KORVAN_ORD_SCHEDULEMESSAGE);
  auto pDelete = Proc<PDELETE>(h, KORVAN_ORD_DELETESCHEDULEDMESSAGE);
  auto pInScheduled = Proc<PINSCHEDULED>(h, KORVAN_ORD_INSCHEDULEDMESSAGE);
  KORVANCLIENT client;
  // Starts at a value that is no export's ordinal, so the 0 checked below must have been written
  // by BindKorvanClient.
  WORD wMissing = 0xFFFF;
  ASSERT_TRUE(BindKorvanClient(h, &client, &wMissing));
  EXPECT_EQ(wMissing, 0);
  EXPECT_EQ(client.lpfnScheduleMessage, pSchedule);
  EXPECT_EQ(client.lpfnDeleteScheduledMessage, pDelete);
  EXPECT_EQ(client.lpfnInScheduledMessage, pInScheduled);
  std::vector<BOOL> inside;
  // Asks from within the window procedure, where the answer must be TRUE; the same call outside a
  // delivery gives FALSE.
  onMessage = [&](UINT) { inside.push_back(pInScheduled()); };
  HWND hwnd = Window();
  // With flags 0 the message is sent, not posted, so the window runs while the library's timer
  // callback is still on the stack. A period of 100 gives deliveries at 100 and 200 within the 250
  // run below.
  HSCHEDULE hEntry = pSchedule(hwnd, WM_USER, 0, 0, 100, 0);
  ASSERT_NE(hEntry, 0);
  ASSERT_EQ(host::Timers().size(), 1u);
  EXPECT_EQ(reinterpret_cast<host::FARPROC>(host::Timers()[0].proc),
            host::GetProcAddress(h, WORD{2}));
  EXPECT_EQ(pInScheduled(), FALSE);
  host::RunFor(250);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].sent);
  EXPECT_EQ(inside, (std::vector<BOOL>{TRUE, TRUE}));
  EXPECT_EQ(pDelete(hEntry), TRUE);
  EXPECT_EQ(pDelete(hEntry), FALSE);
}

TEST_F(KorvanModuleTest, EmptyOrdinalsAndUnknownNamesGiveNothing) {
  host::HMODULE h = Load("KORVAN");
  ASSERT_NE(h, 0);
  // Ordinal 0, the whole gap between 2 and 10, the first number past the last export, and the
  // largest WORD.
  const WORD empty[] = {0, 3, 4, 5, 6, 7, 8, 9, 13, 0xFFFF};
  for (WORD ordinal : empty) {
    EXPECT_EQ(host::GetProcAddress(h, ordinal), nullptr) << "@" << ordinal;
    EXPECT_NE(host::LastError().find("@" + std::to_string(ordinal)), std::string::npos)
        << host::LastError();
  }
  // Export names must match exactly and in upper case, unlike module names. The list tries wrong
  // case, one letter too many, one too few, the module's internal routines and the symbol of the
  // table itself.
  for (const char* name :
       {"", "schedulemessage", "ScheduleMessage", "SCHEDULEMESSAGEX", "SCHEDULEMESSAG", "LIBENTRY",
        "LIBMAIN", "LibEntry", MODULE_TABLE_SYMBOL}) {
    EXPECT_EQ(host::GetProcAddress(h, name), nullptr) << '"' << name << '"';
    EXPECT_NE(host::LastError().find("exports no"), std::string::npos) << host::LastError();
  }
  EXPECT_EQ(host::GetProcAddress(h, nullptr), nullptr);
  // Handles that are no module.
  for (host::HMODULE bad :
       {host::HMODULE{0}, static_cast<host::HMODULE>(h + 1), host::HMODULE{0xFFFF}}) {
    EXPECT_EQ(host::GetProcAddress(bad, "SCHEDULEMESSAGE"), nullptr);
    EXPECT_EQ(host::GetProcAddress(bad, WORD{10}), nullptr);
    EXPECT_NE(host::LastError().find("not a loaded module"), std::string::npos)
        << host::LastError();
    EXPECT_EQ(host::GetModuleUsage(bad), 0);
    EXPECT_EQ(host::GetModuleDataSegment(bad), 0);
  }
}

// What clients of KORVAN depend on: its name, its heap and each export's
// ordinal, name and residency.
struct ExpectedExport {
  WORD wOrdinal;
  const char* lpszName;
  bool bResident;
};
// Written out apart from the module's own table, so that a changed ordinal, name or residency
// shows up here. Clients bind by these numbers, and a moved one would take them to another
// function.
static const ExpectedExport kKorvanExports[] = {
    {1, "WEP", true},
    {2, "TIMERFUNC", false},
    {10, "SCHEDULEMESSAGE", false},
    {11, "DELETESCHEDULEDMESSAGE", false},
    {12, "INSCHEDULEDMESSAGE", false},
};

TEST_F(KorvanModuleTest, EntryTableAgreesWithTheDefinition) {
  // The table itself, read straight from the shared object.
  ASSERT_FALSE(Mapped("korvan.so"));
  void* dl = dlopen((BinDir() + "/korvan.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(dl, nullptr) << dlerror();
  auto* table = static_cast<const tagMODULETABLE*>(dlsym(dl, MODULE_TABLE_SYMBOL));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->dwMagic, MODULE_TABLE_MAGIC);
  EXPECT_STREQ(table->lpszModule, "KORVAN");
  EXPECT_STRNE(table->lpszDescription, "");
  EXPECT_EQ(table->wHeapSize, 8192);
  // Equal counts, together with each expected ordinal being found below, leave no room for an
  // extra export.
  ASSERT_EQ(table->wExports, std::size(kKorvanExports));
  std::map<WORD, const tagMODULEEXPORT*> byOrdinal;
  for (WORD i = 0; i < table->wExports; ++i)
    byOrdinal[table->pExports[i].wOrdinal] = &table->pExports[i];
  for (const auto& e : kKorvanExports) {
    ASSERT_TRUE(byOrdinal.count(e.wOrdinal)) << e.lpszName << " @" << e.wOrdinal;
    EXPECT_STREQ(byOrdinal[e.wOrdinal]->lpszName, e.lpszName);
    EXPECT_EQ(byOrdinal[e.wOrdinal]->bResident != FALSE, e.bResident) << e.lpszName;
  }
  // Nothing but the table leaves the module.
  EXPECT_EQ(dlsym(dl, "ScheduleMessage"), nullptr);
  EXPECT_EQ(dlsym(dl, "LibEntry"), nullptr);
  // Has to come before the load below: the loader refuses a module that is already mapped by
  // someone else.
  dlclose(dl);
  ASSERT_FALSE(Mapped("korvan.so"));

  // And the loader binds by the definition's names and ordinals alike.
  host::HMODULE h = Load("KORVAN");
  ASSERT_NE(h, 0);
  WORD wMax = 0;
  for (const auto& e : kKorvanExports) {
    EXPECT_NE(host::GetProcAddress(h, e.lpszName), nullptr) << e.lpszName;
    EXPECT_EQ(host::GetProcAddress(h, e.lpszName), host::GetProcAddress(h, e.wOrdinal))
        << e.lpszName;
    wMax = std::max(wMax, e.wOrdinal);
  }
  // Runs from 1 to 13, one past the highest ordinal, so the gap from 3 to 9 and the first number
  // after the end are both checked.
  for (WORD ordinal = 1; ordinal <= wMax + 1; ++ordinal) {
    bool listed = false;
    for (const auto& e : kKorvanExports) listed = listed || e.wOrdinal == ordinal;
    if (!listed) {
      EXPECT_EQ(host::GetProcAddress(h, ordinal), nullptr) << "@" << ordinal;
    }
  }
}

// Both clients get the same handle, and with it the same static data: one queue, one timer, and
// schedule handles that either of them may delete.
TEST_F(KorvanModuleTest, TwoClientsShareOneQueueAndOneTimer) {
  host::HMODULE hFirst = Load("KORVAN");
  ASSERT_NE(hFirst, 0);
  auto pScheduleA = Proc<PSCHEDULE>(hFirst, KORVAN_ORD_SCHEDULEMESSAGE);
  HWND hwnd = Window();
  HSCHEDULE hA = pScheduleA(hwnd, WM_USER + 1, 0, 0, 100, SCHEDULE_POST);
  ASSERT_NE(hA, 0);

  host::HMODULE hSecond = Load("korvan");
  ASSERT_EQ(hSecond, hFirst);
  EXPECT_EQ(host::GetModuleUsage(hFirst), 2);
  auto pScheduleB = Proc<PSCHEDULE>(hSecond, KORVAN_ORD_SCHEDULEMESSAGE);
  auto pDeleteB = Proc<PDELETE>(hSecond, KORVAN_ORD_DELETESCHEDULEDMESSAGE);
  auto pDeleteA = Proc<PDELETE>(hFirst, KORVAN_ORD_DELETESCHEDULEDMESSAGE);
  HSCHEDULE hB = pScheduleB(hwnd, WM_USER + 2, 0, 0, 130, SCHEDULE_POST);
  ASSERT_NE(hB, 0);
  EXPECT_NE(hA, hB);
  EXPECT_EQ(host::Timers().size(), 1u) << "one platform timer for every client";

  // The end time is included: the delivery due at exactly 300 counts among the five.
  host::RunUntil(300);
  std::size_t n = got.size();
  EXPECT_EQ(n, 5u);  // A at 100, 200, 300; B at 130, 260
  EXPECT_EQ(pDeleteB(hA), TRUE) << "the second client deletes the first one's schedule";
  EXPECT_EQ(pDeleteA(hA), FALSE);
  host::RunUntil(600);
  for (std::size_t i = n; i < got.size(); ++i) EXPECT_EQ(got[i].message, WM_USER + 2);
  EXPECT_EQ(got.size(), n + 2);  // B at 390, 520
  EXPECT_EQ(pDeleteA(hB), TRUE);
  // With both schedules deleted nothing may arrive up to 1000, where A and B would otherwise have
  // come several more times.
  host::RunUntil(1000);
  EXPECT_EQ(got.size(), n + 2);
  EXPECT_EQ(host::HeapErrors(), 0u);
}

// Follows one module through two loads and two frees, watching the heap, the timer and the mapping
// at each step. Only the first load may run the set-up, and only the last free may take things
// down.
TEST_F(KorvanModuleTest, LoadRoutineOnceUnloadAtLastReference) {
  host::HMODULE h = Load("KORVAN");
  ASSERT_NE(h, 0);
  WORD wDataSeg = host::GetModuleDataSegment(h);
  ASSERT_NE(wDataSeg, 0);
  host::HeapAudit audit = host::AuditHeap(wDataSeg);
  ASSERT_TRUE(audit.ok) << audit.problem;  // LibEntry set up the heap
  EXPECT_EQ(audit.blocks, 0u);
  // LibMain unlocked the segment: the heap may now grow past its 8192 bytes.
  EXPECT_GT(audit.capacity, 8192u);

  HWND hwnd = Window();
  HSCHEDULE hEntry =
      Proc<PSCHEDULE>(h, KORVAN_ORD_SCHEDULEMESSAGE)(hwnd, WM_USER, 0, 0, 100, SCHEDULE_POST);
  ASSERT_NE(hEntry, 0);
  // A second load must not set the heap up again: the record stays.
  ASSERT_EQ(Load("KORVAN"), h);
  EXPECT_EQ(host::GetModuleDataSegment(h), wDataSeg);
  // The one block is the record of the schedule made above; a second heap set-up would have wiped
  // it and left 0.
  EXPECT_EQ(host::AuditHeap(wDataSeg).blocks, 1u);
  EXPECT_EQ(host::HeapErrors(), 0u);

  // The first unload only drops a reference.
  ASSERT_EQ(host::FreeModule(h), TRUE);
  EXPECT_EQ(host::GetModuleUsage(h), 1);
  EXPECT_TRUE(host::AuditHeap(wDataSeg).ok);
  // The schedule made before the first free must go on: its timer is still armed, and 250 brings
  // deliveries at 100 and 200.
  EXPECT_EQ(host::Timers().size(), 1u);
  host::RunFor(250);
  EXPECT_EQ(got.size(), 2u);

  // The last one unloads: timer gone, segment and heap released, unmapped.
  ASSERT_EQ(host::FreeModule(h), TRUE) << host::LastError();
  EXPECT_EQ(host::GetModuleUsage(h), 0);
  EXPECT_TRUE(host::Timers().empty());
  EXPECT_EQ(host::AuditHeap(wDataSeg).problem, "no such data segment");
  EXPECT_FALSE(Mapped("korvan.so"));
  // The old handle is dead for lookups and for another free alike; neither may reach the unmapped
  // code.
  EXPECT_EQ(host::GetProcAddress(h, WORD{10}), nullptr);
  EXPECT_EQ(host::FreeModule(h), FALSE);
  EXPECT_NE(host::LastError().find("not a loaded module"), std::string::npos);
  EXPECT_EQ(host::HeapErrors(), 0u);
}

TEST_F(KorvanModuleTest, HeapSizeZeroLoadsWithoutAHeap) {
  // 0 asks for no heap at all, while -1, as used in SetUp, means no override, so the module's own
  // size counts.
  host::SetHeapSizeOverride(0);
  host::HMODULE h = Load("KORVAN");
  ASSERT_NE(h, 0);
  WORD wDataSeg = host::GetModuleDataSegment(h);
  ASSERT_NE(wDataSeg, 0);
  // The data segment itself still exists; only the heap in it is missing.
  EXPECT_EQ(host::AuditHeap(wDataSeg).problem, "no local heap in this segment");
  // An unlock of a segment without a heap would have been caught here.
  EXPECT_EQ(host::HeapErrors(), 0u);

  HWND hwnd = Window();
  // Without a heap there is no room for the schedule's record, so the call returns 0, and no timer
  // may be left armed for a schedule that does not exist.
  EXPECT_EQ(Proc<PSCHEDULE>(h, KORVAN_ORD_SCHEDULEMESSAGE)(hwnd, WM_USER, 0, 0, 100, SCHEDULE_POST),
            0);
  EXPECT_TRUE(host::Timers().empty());
  EXPECT_EQ(Proc<PDELETE>(h, KORVAN_ORD_DELETESCHEDULEDMESSAGE)(1), FALSE);
  EXPECT_EQ(Proc<PINSCHEDULED>(h, KORVAN_ORD_INSCHEDULEDMESSAGE)(), FALSE);
  host::RunFor(500);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(host::HeapErrors(), 0u);
  EXPECT_EQ(host::FreeModule(h), TRUE);
  loaded.clear();
}

// Covers two ways to fail. A heap of 2 bytes is accepted by the loader and then fails in the
// module's LibEntry; the other sizes are refused as not fitting a segment. 65536 is one more than
// a WORD can hold, and -2 is used because -1 means no override.
TEST_F(KorvanModuleTest, HeapThatCannotBeSetUpFailsTheLoad) {
  struct {
    long bytes;
    const char* why;
  } cases[] = {
      {2, "LibEntry of KORVAN returned 0"},    // too small for the heap's own records
      {65536, "does not fit a data segment"},  // more than a segment holds
      {1L << 20, "does not fit a data segment"},
      {-2, "does not fit a data segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    host::SetHeapSizeOverride(c.bytes);
    EXPECT_EQ(host::LoadModule("KORVAN"), 0);
    EXPECT_NE(host::LastError().find(c.why), std::string::npos) << host::LastError();
    EXPECT_FALSE(Mapped("korvan.so"));
    EXPECT_TRUE(host::Timers().empty());
  }
  // Nothing was left behind: the next load is a first load.
  host::SetHeapSizeOverride(-1);
  host::HMODULE h = Load("KORVAN");
  ASSERT_NE(h, 0);
  EXPECT_EQ(host::GetModuleUsage(h), 1);
  EXPECT_TRUE(host::AuditHeap(host::GetModuleDataSegment(h)).ok);
  EXPECT_NE(Proc<PSCHEDULE>(h, KORVAN_ORD_SCHEDULEMESSAGE)(Window(), WM_USER, 0, 0, 100, 0), 0);
}

WORD ClientTimer(HWND, UINT, INT16, DWORD);
// A timer callback is a plain function pointer and cannot capture, so the count has to be kept
// outside the test body.
int nClientTicks = 0;
WORD ClientTimer(HWND, UINT, INT16, DWORD) {
  ++nClientTicks;
  return 0;
}

TEST_F(KorvanModuleTest, UnloadWithATimerArmedStopsEveryCallback) {
  host::HMODULE h = Load("KORVAN");
  ASSERT_NE(h, 0);
  HWND hwnd = Window();
  auto pSchedule = Proc<PSCHEDULE>(h, KORVAN_ORD_SCHEDULEMESSAGE);
  // One posted and one sent schedule, so both kinds of delivery are active when the module goes.
  // They share the module's single timer, which with the program's own makes the two counted
  // below.
  ASSERT_NE(pSchedule(hwnd, WM_USER, 0, 0, 7, SCHEDULE_POST), 0);
  ASSERT_NE(pSchedule(hwnd, WM_USER + 1, 0, 0, 10, 0), 0);
  nClientTicks = 0;
  ASSERT_NE(SetTimer(0, 0, 50, ClientTimer), 0);  // the program's own timer
  host::RunFor(100);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(host::Timers().size(), 2u);

  ASSERT_EQ(host::FreeModule(h), TRUE) << host::LastError();
  loaded.clear();
  ASSERT_EQ(host::Timers().size(), 1u);
  EXPECT_EQ(host::Timers()[0].proc, &ClientTimer) << "only the module's timer is killed";
  EXPECT_FALSE(Mapped("korvan.so"));
  std::size_t n = got.size();
  int nTicks = nClientTicks;
  host::RunFor(1000);  // a callback into the unmapped module would crash here
  // Messages posted before the unload may still arrive; nothing is sent.
  for (std::size_t i = n; i < got.size(); ++i) EXPECT_FALSE(got[i].sent);
  // At most one message can still have been waiting; more would mean that the module's timer went
  // on running.
  EXPECT_LE(got.size(), n + 1);
  // 1000 at a period of 50 is 20 ticks: the program's timer lost none through the unload.
  EXPECT_EQ(nClientTicks, nTicks + 20);
}

TEST_F(KorvanModuleTest, LastUnloadFromInsideADeliveryIsRefused) {
  host::HMODULE h = Load("KORVAN");
  ASSERT_NE(h, 0);
  // Starts as TRUE, so the FALSE checked later must come from the refused FreeModule.
  BOOL bFreed = TRUE;
  std::string why;
  onMessage = [&](UINT) {
    // Only the first delivery tries to unload; the second, at 200, shows that the module still
    // works after the refusal.
    if (got.size() == 1) {
      bFreed = host::FreeModule(h);  // TimerFunc is below us on the stack
      why = host::LastError();
    }
  };
  HWND hwnd = Window();
  // Flags 0 matter here: the message is sent, so the window runs inside the module's callback.
  // Unmapping then would leave that callback nothing to return to.
  HSCHEDULE hEntry = Proc<PSCHEDULE>(h, KORVAN_ORD_SCHEDULEMESSAGE)(hwnd, WM_USER, 0, 0, 100, 0);
  host::RunFor(250);
  EXPECT_EQ(bFreed, FALSE);
  EXPECT_NE(why.find("from inside its own code"), std::string::npos) << why;
  // The refused free must not use up the reference, or the proper free at the end would fail.
  EXPECT_EQ(host::GetModuleUsage(h), 1);
  EXPECT_EQ(got.size(), 2u) << "still loaded and delivering";
  EXPECT_EQ(Proc<PDELETE>(h, KORVAN_ORD_DELETESCHEDULEDMESSAGE)(hEntry), TRUE);
  EXPECT_EQ(host::FreeModule(h), TRUE) << host::LastError();
  loaded.clear();
  EXPECT_FALSE(Mapped("korvan.so"));
}

TEST_F(KorvanModuleTest, ReloadStartsFresh) {
  host::HMODULE hOld = Load("KORVAN");
  ASSERT_NE(hOld, 0);
  HWND hwnd = Window();
  HSCHEDULE hEntry =
      Proc<PSCHEDULE>(hOld, KORVAN_ORD_SCHEDULEMESSAGE)(hwnd, WM_USER, 0, 0, 100, SCHEDULE_POST);
  ASSERT_NE(hEntry, 0);
  // Long enough for one delivery, at 100, so the old module is let go with its queue and timer in
  // use.
  host::RunFor(150);
  ASSERT_EQ(host::FreeModule(hOld), TRUE);
  loaded.clear();
  ASSERT_FALSE(Mapped("korvan.so"));

  host::HMODULE hNew = Load("KORVAN");
  ASSERT_NE(hNew, 0);
  EXPECT_NE(hNew, hOld) << "a handle from before the unload must not reach the reload";
  EXPECT_EQ(host::GetModuleUsage(hOld), 0);
  EXPECT_EQ(host::GetProcAddress(hOld, WORD{10}), nullptr);
  EXPECT_EQ(host::FreeModule(hOld), FALSE);
  EXPECT_EQ(host::GetModuleUsage(hNew), 1);

  // Empty queue, no timer, no delivery in progress, an empty heap.
  EXPECT_TRUE(host::Timers().empty());
  EXPECT_EQ(host::AuditHeap(host::GetModuleDataSegment(hNew)).blocks, 0u);
  EXPECT_EQ(Proc<PINSCHEDULED>(hNew, KORVAN_ORD_INSCHEDULEDMESSAGE)(), FALSE);
  // The old schedule's handle means nothing to the new queue, so the delete finds no entry.
  EXPECT_EQ(Proc<PDELETE>(hNew, KORVAN_ORD_DELETESCHEDULEDMESSAGE)(hEntry), FALSE);
  // Counted from here, since got still holds what the old module delivered. 1000 without a new
  // message shows that the old schedule did not survive.
  std::size_t n = got.size();
  host::RunFor(1000);
  EXPECT_EQ(got.size(), n);
  // And it works as at the first load.
  EXPECT_NE(
      Proc<PSCHEDULE>(hNew, KORVAN_ORD_SCHEDULEMESSAGE)(hwnd, WM_USER, 0, 0, 100, SCHEDULE_POST),
      0);
  // Just one period, its end included, so exactly one message is added.
  host::RunFor(100);
  EXPECT_EQ(got.size(), n + 1);
  EXPECT_EQ(host::HeapErrors(), 0u);
}

}  // namespace
}  // namespace korvan::test
