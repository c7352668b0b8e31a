// loader_test.cpp - the host's module loader with modules of the tests' own:
// PROBE, which reports each step of its load and unload, and shared objects
// that are no sound module.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/module/fixture.h"
#include "tests/module/probe.h"

namespace {

// PROBE's reports in the order they came, each an event name with a value. It lives in the test
// program, so it can still be read once the module is unmapped.
std::vector<std::pair<std::string, long>> gNotes;
korvan::INT16 gEntryResult = 1;
korvan::BOOL gArmTimer = korvan::FALSE;

}  // namespace

// What PROBE calls in this program.
extern "C" void ProbeNote(const char* lpszEvent, long lValue) {
  // The pair holds a std::string, so the event text is copied; a kept pointer into PROBE's own
  // data would dangle after the unload, and the WEP note is read just then.
  gNotes.emplace_back(lpszEvent, lValue);
}
extern "C" korvan::INT16 ProbeLibEntryResult() { return gEntryResult; }
extern "C" korvan::BOOL ProbeArmsTimerAtEntry() { return gArmTimer; }

namespace korvan::test {
namespace {

using PCOUNT = long (*)();

// Puts the notes and both switches back before each test, because they are globals that outlive
// the fixture object.
class ProbeTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    gNotes.clear();
    gEntryResult = 1;
    gArmTimer = FALSE;
  }

  int Count(const std::string& event) const {
    int n = 0;
    for (const auto& note : gNotes) n += note.first == event;
    return n;
  }
  // Gives the first note of that name, so a test that loads PROBE twice must clear gNotes in
  // between to see the second load's values. A missing event fails the test but lets it run on
  // with -1.
  long Value(const std::string& event) const {
    for (const auto& note : gNotes) {
      if (note.first == event) return note.second;
    }
    ADD_FAILURE() << "no " << event;
    return -1;
  }
};

TEST_F(ProbeTest, LibEntryRunsAtFirstLoadAsTheDefinitionSays) {
  host::HMODULE h = Load("probe");
  ASSERT_NE(h, 0);
  EXPECT_EQ(Count("LibEntry"), 1);
  WORD wDataSeg = host::GetModuleDataSegment(h);
  EXPECT_NE(wDataSeg, 0);
  EXPECT_EQ(Value("wDataSeg"), wDataSeg);
  EXPECT_EQ(Value("hInstance"), wDataSeg);
  EXPECT_EQ(Value("wHeapSize"), 0x400);  // HEAPSIZE of probe.def
  EXPECT_EQ(Value("lpCmdLine"), 0) << "an empty command line";

  // Module names are matched without regard to case: three spellings give one handle with three
  // references, and LibEntry is not run again.
  ASSERT_EQ(Load("PROBE"), h);
  ASSERT_EQ(Load("Probe"), h);
  EXPECT_EQ(host::GetModuleUsage(h), 3);
  EXPECT_EQ(Count("LibEntry"), 1);

  // Exports at ordinals above the 16-bit name table's usual range bind too.
  auto pCount = Proc<PCOUNT>(h, 300);
  ASSERT_NE(pCount, nullptr);
  EXPECT_EQ(pCount(), 1);
  EXPECT_EQ(pCount(), 2);

  // Three loads need three frees. WEP runs at the third, and a fourth finds no module and must not
  // run it again.
  EXPECT_EQ(host::FreeModule(h), TRUE);
  EXPECT_EQ(host::FreeModule(h), TRUE);
  EXPECT_EQ(Count("WEP"), 0) << "WEP before the last unload";
  EXPECT_EQ(host::FreeModule(h), TRUE);
  EXPECT_EQ(Count("WEP"), 1);
  EXPECT_EQ(Value("WEP"), 0);
  EXPECT_EQ(host::FreeModule(h), FALSE);
  EXPECT_EQ(Count("WEP"), 1);
  EXPECT_EQ(host::AuditHeap(wDataSeg).problem, "no such data segment");

  // Loaded again: LibEntry again, and the module's static data is fresh.
  gNotes.clear();
  host::SetHeapSizeOverride(100);
  h = Load("PROBE");
  ASSERT_NE(h, 0);
  EXPECT_EQ(Count("LibEntry"), 1);
  EXPECT_EQ(Value("wHeapSize"), 100) << "the host's override";
  // The counter had reached 2 before the unload; 1 here shows that the shared object was really
  // unmapped and mapped anew.
  EXPECT_EQ(Proc<PCOUNT>(h, 300)(), 1);
}

TEST_F(ProbeTest, LibEntryReturningZeroLeavesNothingLoaded) {
  gEntryResult = 0;
  gArmTimer = TRUE;  // and it armed a timer before it gave up
  EXPECT_EQ(host::LoadModule("PROBE"), 0);
  EXPECT_NE(host::LastError().find("LibEntry of PROBE returned 0"), std::string::npos)
      << host::LastError();
  EXPECT_EQ(Count("LibEntry"), 1);
  // Proves the timer was armed at all; without this, the empty timer list below would show
  // nothing.
  EXPECT_NE(Value("SetTimer"), 0);
  EXPECT_EQ(Count("WEP"), 0) << "no exit procedure for a module that never loaded";
  EXPECT_TRUE(host::Timers().empty());
  // The failed load returned no handle to ask for the segment, so its number comes from PROBE's
  // own note.
  EXPECT_EQ(host::AuditHeap(static_cast<WORD>(Value("wDataSeg"))).problem, "no such data segment");
  EXPECT_FALSE(Mapped("probe.so"));
  // A timer left behind would fire in this stretch and call into unmapped code.
  host::RunFor(100);
  EXPECT_EQ(Count("ProbeTimer"), 0);

  gEntryResult = 1;
  host::HMODULE h = Load("PROBE");
  ASSERT_NE(h, 0);
  EXPECT_EQ(host::GetModuleUsage(h), 1);
  // The notes were not cleared, so this counts the failed attempt and the good one.
  EXPECT_EQ(Count("LibEntry"), 2);
}

// Lives in the test program, not in PROBE, so its timer has to survive PROBE's unload.
WORD ClientTimer(HWND, UINT, INT16, DWORD) { return 0; }

TEST_F(ProbeTest, TimersOfTheModuleDieWithItAfterItsWEP) {
  gArmTimer = TRUE;
  host::HMODULE h = Load("PROBE");
  ASSERT_NE(h, 0);
  ASSERT_NE(SetTimer(0, 0, 10, ClientTimer), 0);
  host::RunFor(25);
  EXPECT_EQ(Count("ProbeTimer"), 2);
  ASSERT_EQ(host::Timers().size(), 2u);
  ASSERT_EQ(host::FreeModule(h), TRUE);
  EXPECT_EQ(Count("WEP"), 1);
  ASSERT_EQ(host::Timers().size(), 1u);
  // Of the two timers the program's own must be the one left; the count alone would not tell which
  // was killed.
  EXPECT_EQ(host::Timers()[0].proc, &ClientTimer);
  host::RunFor(100);
  EXPECT_EQ(Count("ProbeTimer"), 2);
}

TEST_F(LoaderTest, RefusesWhatIsNoSoundModule) {
  struct {
    const char* name;
    const char* why;
  } cases[] = {
      {nullptr, "no module name"},
      {"", "no module name"},
      {"../korvan", "is not a module name"},
      {"korvan.so", "is not a module name"},
      {"KOR VAN", "is not a module name"},
      {"NOSUCH", "no module NOSUCH: nosuch.so is not in the module path"},
      {"NOTABLE", "has no entry table"},
      {"BADMAGIC", "wrong magic number"},
      {"BADNAME", "names itself \"SOMEBODY\", not BADNAME"},
      {"BADORDINALS", "ordinal 2 is given twice"},
      {"BADCASE", "has no upper-case name"},
  };
  // Each reason is only a part of the loader's message, searched for within it. The first five
  // cases fail on the name itself, NOSUCH on the search, the rest on what the shared object holds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(host::LoadModule(c.name), 0);
    EXPECT_NE(host::LastError().find(c.why), std::string::npos) << host::LastError();
  }
  // These files exist, and some can be judged only once mapped, so a refusal has to unmap them
  // again.
  for (const char* file :
       {"notable.so", "badmagic.so", "badname.so", "badordinals.so", "badcase.so"}) {
    EXPECT_FALSE(Mapped(file)) << file << " was left mapped";
  }
  EXPECT_EQ(host::FreeModule(0), FALSE);
}

TEST_F(LoaderTest, SearchesTheModulePathInOrder) {
  // Nothing where the path points.
  host::SetModulePath("/nonexistent/korvan-modules");
  // The program's directory does hold korvan.so, so this failure also shows that a path set by the
  // program replaces the default search.
  EXPECT_EQ(host::LoadModule("KORVAN"), 0);
  EXPECT_NE(host::LastError().find("/nonexistent/korvan-modules"), std::string::npos)
      << host::LastError();
  // Every directory is tried, left to right.
  host::SetModulePath("/nonexistent:" + BinDir());
  host::HMODULE h = Load("KORVAN");
  ASSERT_NE(h, 0);
  EXPECT_EQ(host::FreeModule(h), TRUE);
  loaded.clear();

  // By default $KORVAN_MODULE_PATH comes before the program's directory: a
  // korvan.so there that is no module is found, and refused, first.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvan-module-path-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(BinDir() + "/notable.so", dir / "korvan.so",
                             std::filesystem::copy_options::overwrite_existing);
  // A later setenv may invalidate what getenv returned, so the text is copied first; old is used
  // afterwards only to tell whether the variable was set.
  const char* old = std::getenv("KORVAN_MODULE_PATH");
  std::string saved = old ? old : "";
  setenv("KORVAN_MODULE_PATH", dir.c_str(), 1);
  host::SetModulePath("");
  EXPECT_EQ(host::LoadModule("KORVAN"), 0);
  EXPECT_NE(host::LastError().find((dir / "korvan.so").string()), std::string::npos)
      << host::LastError();
  // No new SetModulePath call follows, so the next load succeeds only if the variable is looked up
  // again at load time.
  unsetenv("KORVAN_MODULE_PATH");
  h = Load("KORVAN");  // from the program's directory
  ASSERT_NE(h, 0);
  if (old) setenv("KORVAN_MODULE_PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST_F(LoaderTest, RefusesAModuleMappedBehindItsBack) {
  // Opening a file that is already mapped only adds a reference to the same image, static data
  // included, so the loader could not give the module a fresh start. Once this handle is closed,
  // the same name loads.
  void* dl = dlopen((BinDir() + "/korvan.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(dl, nullptr) << dlerror();
  EXPECT_EQ(host::LoadModule("KORVAN"), 0);
  EXPECT_NE(host::LastError().find("already mapped outside the loader"), std::string::npos)
      << host::LastError();
  dlclose(dl);
  EXPECT_NE(Load("KORVAN"), 0);
}

}  // namespace
}  // namespace korvan::test
