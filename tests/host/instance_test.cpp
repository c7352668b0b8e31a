// The heap services as a module sees them, through the instance stub that is
// linked into each module (and here into the test).
#include <gtest/gtest.h>

#include "platform/emu/segments.h"

namespace {

using namespace korvan;
namespace h = korvan::host;

// Before the load routine has set up a heap, a lock or unlock of any value
// is refused and counted, never followed (with the retail heap the stub then
// points at the host's heap of no blocks rather than testing for null).
TEST(InstanceStub, LocksBeforeLocalInitAreRefusedAndCounted) {
  h::Reset();
  ::testing::internal::CaptureStderr();
  for (HLOCAL hMem : {HLOCAL{0}, HLOCAL{4}, HLOCAL{5}, HLOCAL{0xFFFF}}) {
    EXPECT_EQ(LocalLock(hMem), nullptr);
    EXPECT_EQ(LocalUnlock(hMem), FALSE);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("LocalLock: no"), std::string::npos) << said;
  EXPECT_NE(said.find("LocalUnlock: no"), std::string::npos) << said;
  EXPECT_EQ(h::HeapErrors(), 8u);
  h::Reset();
  EXPECT_EQ(h::HeapErrors(), 0u) << "a new run starts the count afresh";
}

TEST(InstanceStub, OwnSegmentFromLocalInitAndNothingBefore) {
  h::Reset();
  // Before the load routine has set up a heap: quietly nothing.
  EXPECT_EQ(LocalAlloc(LMEM_MOVEABLE, 20), 0);
  EXPECT_EQ(h::HeapErrors(), 0u);

  const WORD seg = h::detail::NewDataSegment();
  ASSERT_TRUE(LocalInit(seg, 0, 8192));
  const HLOCAL hMem = LocalAlloc(LMEM_MOVEABLE, 20);
  ASSERT_NE(hMem, 0);
  void* p = LocalLock(hMem);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(h::AuditHeap(seg).lockedBlocks, 1u);
  EXPECT_TRUE(LocalUnlock(hMem));

  EXPECT_EQ(h::AuditHeap(seg).capacity, 8192u) << "LocalInit leaves the segment locked";
  UnlockSegment(0xFFFF);
  EXPECT_EQ(h::AuditHeap(seg).capacity, 65536u) << "-1 is the module's own segment";
  EXPECT_EQ(h::HeapErrors(), 0u);
  h::detail::ReleaseDataSegment(seg);
}

}  // namespace
