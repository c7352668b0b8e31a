// The local heap as the emulated host serves it: moves, locks, exhaustion,
// compaction, growth, self-checks and fault injection.
#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/emu/host_internal.h"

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

TEST_F(Heap, UnlockedBlocksMoveWhileHandlesAndContentsStay) {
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

TEST(LocalHeapCompaction, MergesFreeRoomOnlyAroundUnlockedBlocks) {
  LocalHeap heap(1);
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
  const LocalHeap::Audit before = heap.Check();
  ASSERT_TRUE(before.ok) << before.problem;
  ASSERT_LT(before.largestFree, before.bytesFree) << "the free room is in one piece";
  const WORD all = static_cast<WORD>(before.bytesFree - LocalHeap::BlockBytes(0));
  ASSERT_EQ(LocalHeap::BlockBytes(all), before.bytesFree);

  EXPECT_EQ(heap.Alloc(LMEM_MOVEABLE, all), 0) << "compaction cannot cross a locked block";
  EXPECT_EQ(heap.Lock(handles[1]), pinned) << "a locked block never moves";
  heap.Unlock(handles[1]);
  heap.Unlock(handles[1]);

  EXPECT_NE(heap.Alloc(LMEM_MOVEABLE, all), 0) << "unlocked, everything slides together";
  const LocalHeap::Audit after = heap.Check();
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
    std::ptrdiff_t at;  // from the start of the block's data
    const char* problem;
  };
  const Case cases[] = {
      {"one byte past the end", kRecord, "guard mark behind block"},
      {"header in front", -2, "header of block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h::Options o;
    o.moveEveryCall = true;
    Start(o);
    const HLOCAL victim = Alloc(kRecord);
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

}  // namespace
