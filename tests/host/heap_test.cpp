// The local heap: as the emulated host serves it (the build's heap: moves,
// locks, exhaustion, growth, self-checks and fault injection), and each of
// the two heaps on its own, whichever the build serves. Tests of what only
// the checking heap does (guard marks, fills, moves) say so and are skipped
// when the host serves the retail heap.
#include "platform/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "platform/emu/segments.h"

namespace {

using namespace korvan;
namespace h = korvan::host;
namespace d = korvan::host::detail;

constexpr WORD kRecord = 20;  // the size of the library's entry record

class Heap : public ::testing::Test {
 protected:
  void Start(const h::Options& options = {}, WORD heapBytes = 8192) {
    h::Reset(options);
    seg_ = d::NewDataSegment();
    ASSERT_NE(seg_, 0);
    ASSERT_TRUE(d::HeapInit(seg_, 0, heapBytes));
  }
  void TearDown() override {
    if (seg_ != 0) d::ReleaseDataSegment(seg_);
  }

  HLOCAL Alloc(WORD bytes) { return d::HeapAlloc(seg_, LMEM_MOVEABLE, bytes); }
  std::uint8_t* Lock(HLOCAL hMem) { return static_cast<std::uint8_t*>(d::HeapLock(seg_, hMem)); }
  BOOL Unlock(HLOCAL hMem) { return d::HeapUnlock(seg_, hMem); }

  void Fill(HLOCAL hMem, WORD bytes, std::uint8_t seed) {
    std::uint8_t* p = Lock(hMem);
    ASSERT_NE(p, nullptr);
    for (WORD i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
    Unlock(hMem);
  }
  bool Holds(HLOCAL hMem, WORD bytes, std::uint8_t seed) {
    std::uint8_t* p = Lock(hMem);
    if (p == nullptr) return false;
    bool same = true;
    for (WORD i = 0; i < bytes; ++i) same = same && p[i] == static_cast<std::uint8_t>(seed + i);
    Unlock(hMem);
    return same;
  }
  std::size_t CountRecords() {
    std::size_t n = 0;
    while (Alloc(kRecord) != 0) ++n;
    return n;
  }

  WORD seg_ = 0;
};

// For the host-level tests of what only the checking heap does.
#define SKIP_UNLESS_CHECKING_HEAP() \
  if (!LocalHeap::kChecks) GTEST_SKIP() << "the retail heap has no marks and moves nothing"

TEST_F(Heap, UnlockedBlocksMoveWhileHandlesAndContentsStay) {
  SKIP_UNLESS_CHECKING_HEAP();
  h::Options o;
  o.moveEveryCall = true;
  Start(o);
  std::vector<HLOCAL> handles;
  for (int i = 0; i < 5; ++i) {
    HLOCAL hMem = Alloc(kRecord);
    ASSERT_NE(hMem, 0);
    Fill(hMem, kRecord, static_cast<std::uint8_t>(i * 40));
    handles.push_back(hMem);
  }

  // The same handle reached twice gives another address each time: an
  // address kept past its unlock is stale.
  std::uint8_t* first = Lock(handles[2]);
  Unlock(handles[2]);
  std::uint8_t* second = Lock(handles[2]);
  EXPECT_NE(first, second);
  EXPECT_NE(std::memcmp(first, second, kRecord), 0) << "old address still shows the record";
  Unlock(handles[2]);

  // A locked block stays put, whatever else happens, and locks nest.
  std::uint8_t* pinned = Lock(handles[0]);
  EXPECT_EQ(Lock(handles[0]), pinned);
  for (int i = 1; i < 5; ++i)
    EXPECT_TRUE(
        Holds(handles[static_cast<std::size_t>(i)], kRecord, static_cast<std::uint8_t>(i * 40)));
  EXPECT_NE(Alloc(kRecord), 0);
  EXPECT_EQ(Lock(handles[0]), pinned);
  EXPECT_EQ(h::AuditHeap(seg_).lockedBlocks, 1u);
  EXPECT_TRUE(Unlock(handles[0]));
  EXPECT_TRUE(Unlock(handles[0]));
  EXPECT_EQ(h::AuditHeap(seg_).lockedBlocks, 1u) << "three locks need three unlocks";
  EXPECT_TRUE(Unlock(handles[0]));

  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(
        Holds(handles[static_cast<std::size_t>(i)], kRecord, static_cast<std::uint8_t>(i * 40)));
  const h::HeapAudit a = h::AuditHeap(seg_);
  EXPECT_TRUE(a.ok) << a.problem;
  EXPECT_EQ(a.blocks, 6u);
  EXPECT_EQ(a.lockedBlocks, 0u);
  EXPECT_EQ(h::HeapErrors(), 0u);
}

TEST_F(Heap, RecordsThatFitLockedAndGrown) {
  Start();
  // 20 bytes take 32 with header and guard marks.
  EXPECT_EQ(LocalHeap::BlockBytes(kRecord), 32u);
  EXPECT_EQ(CountRecords(), 256u) << "8192 bytes while the segment is locked";
  EXPECT_EQ(h::AuditHeap(seg_).capacity, 8192u);

  d::HeapUnlockSegment(seg_);
  EXPECT_EQ(h::AuditHeap(seg_).capacity, 65536u);
  EXPECT_EQ(CountRecords(), 2048u - 256u) << "grown to 64 KiB";
  const h::HeapAudit a = h::AuditHeap(seg_);
  EXPECT_TRUE(a.ok) << a.problem;
  EXPECT_EQ(a.blocks, 2048u);
  EXPECT_EQ(a.bytesFree, 0u);
  EXPECT_EQ(h::HeapErrors(), 0u) << "running out is no error";
}

TEST(CheckingHeapCompaction, MergesOnlyAroundUnlockedBlocks) {
  CheckingHeap heap(1);
  ASSERT_TRUE(heap.Init(0, 8192));
  std::vector<HLOCAL> handles;
  for (int i = 0; i < 4; ++i) {
    handles.push_back(heap.Alloc(LMEM_MOVEABLE, 300));
    auto* p = static_cast<std::uint8_t*>(heap.Lock(handles.back()));
    ASSERT_NE(p, nullptr);
    std::memset(p, i + 1, 300);
    heap.Unlock(handles.back());
  }
  // One move puts the blocks somewhere in the middle; the second is then
  // locked there, with free room on both sides of it.
  heap.SetMoveEveryCall(true);
  auto* pinned = static_cast<std::uint8_t*>(heap.Lock(handles[1]));
  heap.SetMoveEveryCall(false);
  const HeapAudit before = heap.Check();
  ASSERT_TRUE(before.ok) << before.problem;
  ASSERT_LT(before.largestFree, before.bytesFree) << "the free room is in one piece";
  const WORD all = static_cast<WORD>(before.bytesFree - LocalHeap::BlockBytes(0));
  ASSERT_EQ(LocalHeap::BlockBytes(all), before.bytesFree);

  EXPECT_EQ(heap.Alloc(LMEM_MOVEABLE, all), 0) << "compaction cannot cross a locked block";
  EXPECT_EQ(heap.Lock(handles[1]), pinned) << "a locked block never moves";
  heap.Unlock(handles[1]);
  heap.Unlock(handles[1]);

  EXPECT_NE(heap.Alloc(LMEM_MOVEABLE, all), 0) << "unlocked, everything slides together";
  const HeapAudit after = heap.Check();
  EXPECT_TRUE(after.ok) << after.problem;
  EXPECT_EQ(after.bytesFree, 0u);
  EXPECT_EQ(after.size, 8192u) << "no growth while the segment is locked";
  for (std::size_t i = 0; i < handles.size(); ++i) {
    auto* p = static_cast<std::uint8_t*>(heap.Lock(handles[i]));
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < 300; ++k) ASSERT_EQ(p[k], i + 1) << "block " << i << " byte " << k;
    heap.Unlock(handles[i]);
  }
  EXPECT_EQ(heap.Errors(), 0u);
}

TEST_F(Heap, ExhaustionReturnsZeroAndLosesNothing) {
  Start({}, 256);
  std::vector<HLOCAL> handles;
  for (HLOCAL hMem; (hMem = Alloc(kRecord)) != 0;) {
    Fill(hMem, kRecord, static_cast<std::uint8_t>(handles.size()));
    handles.push_back(hMem);
  }
  EXPECT_EQ(handles.size(), 8u);
  EXPECT_EQ(Alloc(1), 0);
  EXPECT_EQ(Alloc(0xFFFF), 0);
  for (std::size_t i = 0; i < handles.size(); ++i)
    EXPECT_TRUE(Holds(handles[i], kRecord, static_cast<std::uint8_t>(i)));
  EXPECT_TRUE(h::AuditHeap(seg_).ok);
  EXPECT_EQ(h::HeapErrors(), 0u);
}

TEST_F(Heap, FailAllocAfterCountsBlocksOfTheRun) {
  h::Options o;
  o.failAllocAfter = 3;
  Start(o);
  EXPECT_NE(Alloc(kRecord), 0);
  EXPECT_NE(Alloc(kRecord), 0);
  EXPECT_NE(Alloc(kRecord), 0);
  EXPECT_EQ(Alloc(kRecord), 0);
  EXPECT_EQ(Alloc(kRecord), 0);
  h::SetFailAllocAfter(-1);
  EXPECT_NE(Alloc(kRecord), 0);
  EXPECT_EQ(h::HeapErrors(), 0u);
  // A new run counts from 0, on the segment of the run before as well.
  h::Reset(o);
  EXPECT_NE(Alloc(kRecord), 0);
  EXPECT_NE(Alloc(kRecord), 0);
  EXPECT_NE(Alloc(kRecord), 0);
  EXPECT_EQ(Alloc(kRecord), 0);
}

struct Misuse {
  const char* name;
  void (*act)(WORD seg, HLOCAL good);
  const char* report;  // expected on stderr
};

const Misuse kMisuses[] = {
    {"handle 0", [](WORD seg, HLOCAL) { EXPECT_EQ(d::HeapLock(seg, 0), nullptr); }, "bad handle"},
    {"odd handle",
     [](WORD seg, HLOCAL good) {
       EXPECT_EQ(d::HeapLock(seg, static_cast<HLOCAL>(good + 1)), nullptr);
     },
     "bad handle"},
    {"never allocated", [](WORD seg, HLOCAL) { EXPECT_FALSE(d::HeapUnlock(seg, 0x4000)); },
     "bad handle"},
    {"unlock of an unlocked block",
     [](WORD seg, HLOCAL good) { EXPECT_FALSE(d::HeapUnlock(seg, good)); }, "not locked"},
    {"double unlock",
     [](WORD seg, HLOCAL good) {
       ASSERT_NE(d::HeapLock(seg, good), nullptr);
       EXPECT_TRUE(d::HeapUnlock(seg, good));
       EXPECT_FALSE(d::HeapUnlock(seg, good));
     },
     "not locked"},
    {"no such segment", [](WORD, HLOCAL good) { EXPECT_EQ(d::HeapLock(0x1234, good), nullptr); },
     "no such data segment"},
};

TEST_F(Heap, MisuseIsCaughtCountedAndHarmless) {
  for (const Misuse& m : kMisuses) {
    SCOPED_TRACE(m.name);
    Start();
    const HLOCAL good = Alloc(kRecord);
    Fill(good, kRecord, 7);
    ::testing::internal::CaptureStderr();
    m.act(seg_, good);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(m.report), std::string::npos) << err;
    EXPECT_EQ(h::HeapErrors(), 1u);
    EXPECT_TRUE(Holds(good, kRecord, 7));
    const h::HeapAudit a = h::AuditHeap(seg_);
    EXPECT_TRUE(a.ok) << a.problem;
    EXPECT_EQ(a.lockedBlocks, 0u);
    d::ReleaseDataSegment(seg_);
    seg_ = 0;
  }
}

TEST_F(Heap, TrampledArenaIsCaughtAndNothingMoves) {
  struct Case {
    const char* name;
    WORD bytes;
    std::ptrdiff_t at;  // from the start of the block's data
    const char* problem;
  };
  const Case cases[] = {
      {"one byte past the end", kRecord, kRecord, "guard mark behind block"},
      // Past the guard's first word and before its last: only the middle one covers it.
      {"the guard's fifth byte", 5, 5 + 4, "guard mark behind block"},
      {"header in front", kRecord, -2, "header of block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SKIP_UNLESS_CHECKING_HEAP();
    h::Options o;
    o.moveEveryCall = true;
    Start(o);
    const HLOCAL victim = Alloc(c.bytes);
    const HLOCAL other = Alloc(kRecord);
    Fill(other, kRecord, 9);
    std::uint8_t* p = Lock(victim);
    ASSERT_NE(p, nullptr);
    p[c.at] = 0;  // the bug under test
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Unlock(victim));
    EXPECT_EQ(Alloc(kRecord), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.problem), std::string::npos) << err;
    EXPECT_GE(h::HeapErrors(), 2u);
    const h::HeapAudit a = h::AuditHeap(seg_);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.problem.find(c.problem), std::string::npos) << a.problem;
    // The intact block is still reachable and has not been moved over.
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Holds(other, kRecord, 9));
    ::testing::internal::GetCapturedStderr();
    d::ReleaseDataSegment(seg_);
    seg_ = 0;
  }
}

TEST_F(Heap, AWriteThroughAnAddressKeptPastItsUnlockIsCaught) {
  SKIP_UNLESS_CHECKING_HEAP();
  h::Options o;
  o.moveEveryCall = true;
  Start(o);
  const HLOCAL victim = Alloc(kRecord);
  Fill(Alloc(kRecord), kRecord, 3);
  std::uint8_t* p = Lock(victim);
  Unlock(victim);
  std::memset(p, 0, kRecord);  // the bug under test: p is stale

  const h::HeapAudit a = h::AuditHeap(seg_);
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.problem.find("free space written"), std::string::npos) << a.problem;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Alloc(kRecord), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h::HeapErrors(), 1u);
}

TEST_F(Heap, LocalInitRefusesBadRanges) {
  h::Reset();
  seg_ = d::NewDataSegment();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(d::HeapInit(seg_, 100, 100));
  EXPECT_FALSE(d::HeapInit(seg_, 200, 100));
  EXPECT_TRUE(d::HeapInit(seg_, 0, 8192));
  EXPECT_FALSE(d::HeapInit(seg_, 0, 8192)) << "one heap per segment";
  EXPECT_FALSE(d::HeapInit(0x1234, 0, 8192));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("too small"), std::string::npos) << err;
  EXPECT_NE(err.find("already"), std::string::npos) << err;
  EXPECT_EQ(h::HeapErrors(), 4u);
}

// --- Each heap on its own -------------------------------------------------------

template <typename HeapType>
class EachHeap : public ::testing::Test {
 protected:
  std::uint8_t* Lock(HLOCAL hMem) { return static_cast<std::uint8_t*>(heap.Lock(hMem)); }
  void Fill(HLOCAL hMem, std::uint8_t seed) {
    std::uint8_t* p = Lock(hMem);
    ASSERT_NE(p, nullptr);
    for (WORD i = 0; i < kRecord; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
    heap.Unlock(hMem);
  }
  bool Holds(HLOCAL hMem, std::uint8_t seed) {
    std::uint8_t* p = Lock(hMem);
    if (p == nullptr) return false;
    bool same = true;
    for (WORD i = 0; i < kRecord; ++i) same = same && p[i] == static_cast<std::uint8_t>(seed + i);
    heap.Unlock(hMem);
    return same;
  }

  HeapType heap{1};
};

// CTest names the cases <0> (checking) and <1> (retail): CMake's test
// discovery reads typed suites only with their numbers.
using Heaps = ::testing::Types<CheckingHeap, RetailHeap>;
TYPED_TEST_SUITE(EachHeap, Heaps);

// While the data segment is locked (as Init() leaves it) the heap keeps the
// size it was set up with, for it cannot move; once UnlockSegment() has been
// called it grows into its range.
TYPED_TEST(EachHeap, KeepsItsSizeWhileTheSegmentIsLocked) {
  ASSERT_TRUE(this->heap.Init(0, 512));
  ASSERT_TRUE(this->heap.SegmentLocked());
  std::size_t blocks = 0;
  while (this->heap.Alloc(LMEM_MOVEABLE, kRecord) != 0) ++blocks;
  ASSERT_GT(blocks, 0u);
  HeapAudit a = this->heap.Check();
  EXPECT_TRUE(a.ok) << a.problem;
  EXPECT_EQ(a.size, 512u) << "grown while the segment is locked";
  this->heap.UnlockSegment();
  EXPECT_NE(this->heap.Alloc(LMEM_MOVEABLE, kRecord), 0) << "unlocked, it grows";
  a = this->heap.Check();
  EXPECT_TRUE(a.ok) << a.problem;
  EXPECT_GT(a.size, 512u);
  EXPECT_EQ(this->heap.Errors(), 0u) << "running out is no error";
}

// Nothing is ever freed: the heap grows from a small start to its whole range
// in steps of a fraction of its size (so few that their cost per allocation
// stays flat), and after each step it is intact and every block holds what
// was written to it.
TYPED_TEST(EachHeap, GrowsThroughItsWholeRangeWithNothingFreed) {
  ASSERT_TRUE(this->heap.Init(0, 256));
  this->heap.UnlockSegment();
  std::vector<HLOCAL> handles;
  std::size_t size = this->heap.Check().size;
  EXPECT_EQ(size, 256u);
  for (HLOCAL hMem; (hMem = this->heap.Alloc(LMEM_MOVEABLE, kRecord)) != 0;) {
    this->Fill(hMem, static_cast<std::uint8_t>(handles.size() * 7));
    handles.push_back(hMem);
    const HeapAudit a = this->heap.Check();
    ASSERT_TRUE(a.ok) << a.problem << " after " << handles.size() << " blocks";
    if (a.size == size) continue;
    EXPECT_TRUE(a.size >= size + size / 4 || a.size == a.capacity)
        << "a step from " << size << " to " << a.size << " is less than a quarter";
    size = a.size;
    for (std::size_t i = 0; i < handles.size(); ++i)
      ASSERT_TRUE(this->Holds(handles[i], static_cast<std::uint8_t>(i * 7))) << "block " << i;
  }
  const HeapAudit a = this->heap.Check();
  EXPECT_TRUE(a.ok) << a.problem;
  EXPECT_EQ(a.size, 65536u);
  EXPECT_EQ(handles.size(), 2048u) << "64 KiB of 32-byte blocks, in either heap";
  EXPECT_EQ(a.blocks, 2048u);
  EXPECT_EQ(a.bytesFree, 0u);
  EXPECT_EQ(this->heap.Errors(), 0u) << "running out is no error";
}

TYPED_TEST(EachHeap, RefusesAndCountsEveryHandleItDidNotHandOut) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(this->heap.Lock(4), nullptr) << "no heap yet";
  EXPECT_EQ(this->heap.Alloc(LMEM_MOVEABLE, kRecord), 0);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(this->heap.Init(0, 8192));
  const HLOCAL good = this->heap.Alloc(LMEM_MOVEABLE, kRecord);
  ASSERT_NE(good, 0);
  this->Fill(good, 3);
  this->heap.ResetErrors();

  const HLOCAL bad[] = {0,
                        1,
                        2,
                        3,
                        static_cast<HLOCAL>(good + 1),
                        static_cast<HLOCAL>(good + 2),
                        static_cast<HLOCAL>(good + 4),
                        0x4000,
                        0x7FFC,
                        0xFFFC,
                        0xFFFF};
  ::testing::internal::CaptureStderr();
  for (HLOCAL hMem : bad) {
    SCOPED_TRACE(hMem);
    EXPECT_EQ(this->heap.Lock(hMem), nullptr);
    EXPECT_EQ(this->heap.Unlock(hMem), FALSE);
  }
  EXPECT_EQ(this->heap.Unlock(good), FALSE) << "not locked";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bad handle"), std::string::npos) << err;
  EXPECT_NE(err.find("not locked"), std::string::npos) << err;
  EXPECT_EQ(this->heap.Errors(), 2 * std::size(bad) + 1);
  EXPECT_TRUE(this->Holds(good, 3));
  const HeapAudit a = this->heap.Check();
  EXPECT_TRUE(a.ok) << a.problem;
  EXPECT_EQ(a.blocks, 1u);
  EXPECT_EQ(a.lockedBlocks, 0u);
}

TYPED_TEST(EachHeap, LocksNestUpToTheirCountAndNoFurther) {
  ASSERT_TRUE(this->heap.Init(0, 8192));
  const HLOCAL hMem = this->heap.Alloc(LMEM_MOVEABLE, kRecord);
  std::uint8_t* p = this->Lock(hMem);
  ASSERT_NE(p, nullptr);
  constexpr unsigned kMost = TypeParam::kMaxLocks;
  for (unsigned i = 1; i < kMost; ++i) ASSERT_EQ(this->Lock(hMem), p);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(this->Lock(hMem), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("overflows"), std::string::npos);
  EXPECT_EQ(this->heap.Check().lockedBlocks, 1u);
  for (unsigned i = 0; i < kMost; ++i) ASSERT_EQ(this->heap.Unlock(hMem), TRUE);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(this->heap.Unlock(hMem), FALSE);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(this->heap.Errors(), 2u);
  EXPECT_EQ(this->heap.Check().lockedBlocks, 0u);
}

TYPED_TEST(EachHeap, ZeroInitGivesZeros) {
  ASSERT_TRUE(this->heap.Init(0, 8192));
  this->Fill(this->heap.Alloc(LMEM_MOVEABLE, kRecord), 0xFF);
  const HLOCAL hMem = this->heap.Alloc(LMEM_MOVEABLE | LMEM_ZEROINIT, 300);
  std::uint8_t* p = this->Lock(hMem);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::count(p, p + 300, 0), 300);
  this->heap.Unlock(hMem);
}

// --- What only the checking heap does ---------------------------------------------

// Contents of a new block are undefined; the checking heap marks them, so
// that code which relies on zeroed memory fails its tests.
TEST(CheckingHeapMarks, NewBlocksAreMarkedNotZeroed) {
  CheckingHeap heap(1);
  ASSERT_TRUE(heap.Init(0, 8192));
  const HLOCAL hMem = heap.Alloc(LMEM_MOVEABLE, kRecord);
  const auto* p = static_cast<const std::uint8_t*>(heap.Lock(hMem));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::count(p, p + kRecord, 0), 0);
  heap.Unlock(hMem);
}

// Every call of the move-every-call mode moves the unlocked blocks between
// two locked ones whenever there is another place for them where each of
// them moves, however little room there is and however many calls came since
// they last moved: an address kept past its unlock then never still shows the
// block. The unlock moves the block it unlocks. `spare` bytes of room give
// spare / 8 + 1 places to a run of blocks.
TEST(CheckingHeapMoves, EveryCallMovesUnlockedBlocksWithRoom) {
  struct Case {
    std::size_t blocks;
    bool callsBetween;  // calls while the block is locked: with one block, nothing else moves
  };
  for (const Case c : {Case{4, false}, Case{1, true}}) {
    for (std::size_t spare : {8u, 16u, 24u, 200u, 4000u}) {
      const std::size_t places = spare / LocalHeap::kAlign + 1;
      CheckingHeap heap(1);
      ASSERT_TRUE(
          heap.Init(0, static_cast<WORD>(c.blocks * LocalHeap::BlockBytes(kRecord) + spare)));
      std::vector<HLOCAL> handles;
      for (std::size_t i = 0; i < c.blocks; ++i) {
        handles.push_back(heap.Alloc(LMEM_MOVEABLE, kRecord));
        auto* p = static_cast<std::uint8_t*>(heap.Lock(handles.back()));
        ASSERT_NE(p, nullptr);
        for (WORD k = 0; k < kRecord; ++k) p[k] = static_cast<std::uint8_t>(i * 40 + k);
        heap.Unlock(handles.back());
      }
      heap.SetMoveEveryCall(true);
      std::vector<std::size_t> between{0};
      if (c.callsBetween) between = {0, 1, 2, places - 1, places, places + 1, 2 * places};
      for (std::size_t calls : between) {
        for (HLOCAL hMem : handles) {
          SCOPED_TRACE(::testing::Message() << c.blocks << " blocks, spare " << spare << ", "
                                            << calls << " calls between, block " << hMem);
          auto* p = static_cast<std::uint8_t*>(heap.Lock(hMem));
          ASSERT_NE(p, nullptr);
          std::uint8_t seen[kRecord];
          std::memcpy(seen, p, kRecord);
          for (std::size_t k = 0; k < calls; ++k) heap.UnlockSegment();  // one move each
          heap.Unlock(hMem);
          ASSERT_NE(std::memcmp(p, seen, kRecord), 0) << "the block stayed";
        }
      }
      EXPECT_TRUE(heap.Check().ok);
      EXPECT_EQ(heap.Errors(), 0u);
    }
  }
}

}  // namespace

namespace {

// With the segment locked (no growth) and no room above the highest block,
// a gap of exactly one block's size between two locked blocks is where the
// next block goes. Moves make the gap: A locked, then the unlocked run
// behind it moved until it lies against the end of the heap.
TEST(CheckingHeapRoom, AGapOfExactlyTheBlocksSizeBetweenLockedBlocksIsFilled) {
  const std::size_t block = LocalHeap::BlockBytes(kRecord);
  CheckingHeap heap(1);
  ASSERT_TRUE(heap.Init(0, static_cast<WORD>(4 * block)));
  const HLOCAL a = heap.Alloc(LMEM_MOVEABLE, kRecord);
  const HLOCAL b = heap.Alloc(LMEM_MOVEABLE, kRecord);
  const HLOCAL c = heap.Alloc(LMEM_MOVEABLE, kRecord);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  ASSERT_NE(c, 0);
  auto* pA = static_cast<std::uint8_t*>(heap.Lock(a));
  heap.SetMoveEveryCall(true);
  std::uint8_t* pB = nullptr;
  for (int tries = 0; tries < 200; ++tries) {
    pB = static_cast<std::uint8_t*>(heap.Lock(b));  // moves b and c, then holds b
    if (pB == pA + 2 * block) break;
    heap.Unlock(b);
    pB = nullptr;
  }
  heap.SetMoveEveryCall(false);
  ASSERT_NE(pB, nullptr) << "the moves never left one block's room between a and b";
  const HeapAudit before = heap.Check();
  ASSERT_TRUE(before.ok) << before.problem;
  ASSERT_EQ(before.bytesFree, block);
  ASSERT_EQ(before.largestFree, block) << "the gap is the only room";

  const HLOCAL d = heap.Alloc(LMEM_MOVEABLE, kRecord);
  ASSERT_NE(d, 0) << "the gap fits the block exactly";
  EXPECT_EQ(heap.Lock(d), pA + block);
  heap.Unlock(d);
  const HeapAudit after = heap.Check();
  EXPECT_TRUE(after.ok) << after.problem;
  EXPECT_EQ(after.bytesFree, 0u);
  EXPECT_EQ(after.size, 4 * block) << "no growth while the segment is locked";
  EXPECT_EQ(heap.Errors(), 0u);
}

}  // namespace
