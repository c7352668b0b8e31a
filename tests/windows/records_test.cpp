// The host's record store (platform/win/records.cpp) on its own: every
// nonzero 16-bit handle once, in order, memory committed only as records
// are made, the locked segment's size kept until it is unlocked, and misuse
// refused without changing anything.
#include "platform/win/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Before windows.h, whose macros of the same names would replace them.
constexpr korvan::WORD kMoveable = korvan::LMEM_MOVEABLE;
constexpr korvan::BOOL kFalse = korvan::FALSE;
void UnlockSegmentOf(korvan::win::RecordStore& store) { store.UnlockSegment(); }

}  // namespace

#include <windows.h>

namespace {

using korvan::HLOCAL;
using korvan::WORD;
using korvan::win::RecordStore;

// A schedule's record on x64 (38 bytes) and x86 (26), as the library asks.
constexpr WORD kRecord = sizeof(void*) == 8 ? 38 : 26;
constexpr WORD kHeapSize = 8192;  // the module definition's HEAPSIZE

// Handle i + 1's record holds this pattern: where a record lies is where its
// handle says.
void Fill(void* p, std::size_t i) {
  std::memset(p, static_cast<int>(i * 7 + 1), kRecord);
  std::memcpy(p, &i, sizeof i);
}
bool Holds(const void* p, std::size_t i) {
  std::vector<unsigned char> want(kRecord);
  Fill(want.data(), i);
  return std::memcmp(p, want.data(), kRecord) == 0;
}

// The emulated host's heaps give 4, 8, 12, ...: the first 16,383 handles
// are the same, then the values that are no multiple of 4 follow, rising.
TEST(RecordStore, GivesEveryNonzeroHandleOnceInOrderThenZero) {
  RecordStore store(1);
  ASSERT_TRUE(store.Init(0, kHeapSize));
  UnlockSegmentOf(store);
  const std::size_t atStart = store.CommittedBytes();
  std::size_t at1024 = 0;
  std::vector<HLOCAL> handles;
  std::vector<bool> given(0x10000, false);
  for (std::size_t i = 0; i < RecordStore::kHandles; ++i) {
    const HLOCAL h = store.Alloc(kMoveable, kRecord);
    ASSERT_NE(h, 0) << "record " << i + 1 << " of the load";
    ASSERT_FALSE(given[h]) << "handle " << h << " given twice, for record " << i + 1;
    given[h] = true;
    if (i < 0x3FFF) {
      ASSERT_EQ(h, (i + 1) * 4) << "record " << i + 1;
    } else {
      ASSERT_NE(h % 4, 0) << "record " << i + 1;
      ASSERT_GT(h, i == 0x3FFF ? 0 : handles.back()) << "record " << i + 1;
    }
    handles.push_back(h);
    void* p = store.Lock(h);
    ASSERT_NE(p, nullptr);
    Fill(p, i);
    EXPECT_TRUE(store.Unlock(h));
    if (i + 1 == 1024) at1024 = store.CommittedBytes();
  }
  SetLastError(0);
  EXPECT_EQ(store.Alloc(kMoveable, kRecord), 0) << "a handle was given twice";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(store.Alloc(kMoveable, 0), 0);
  EXPECT_EQ(handles[0x3FFF], 1);
  EXPECT_EQ(handles.back(), 0xFFFF);
  for (std::size_t i = 0; i < RecordStore::kHandles; i += 97) {
    ASSERT_TRUE(Holds(store.Lock(handles[i]), i)) << "record of handle " << handles[i];
    store.Unlock(handles[i]);
  }
  EXPECT_EQ(store.Errors(), 0u);
  const std::size_t atEnd = store.CommittedBytes();
  std::printf("committed: %zu KiB at the start, %zu KiB at 1,024 records, %zu KiB at 65,535\n",
              atStart / 1024, at1024 / 1024, atEnd / 1024);
  // The table's step and the records' step, no more, for the first 1,024.
  EXPECT_LE(at1024, atStart + 2 * RecordStore::kCommitStepBytes);
  EXPECT_LE(atEnd, std::size_t{4} << 20);
  EXPECT_LE(atEnd, RecordStore::kHandles * (RecordStore::RecordBytes(kRecord) + 8) +
                       2 * RecordStore::kCommitStepBytes);
}

// Until UnlockSegment the records stay within LocalInit's size, as the
// segment would; then they go on from the next handle.
TEST(RecordStore, KeepsTheLockedSegmentsSizeUntilUnlocked) {
  RecordStore store(1);
  ASSERT_TRUE(store.Init(0, kHeapSize));
  std::size_t made = 0;
  while (store.Alloc(kMoveable, kRecord) != 0) ++made;
  EXPECT_EQ(made, kHeapSize / RecordStore::RecordBytes(kRecord));
  EXPECT_EQ(store.CommittedBytes(), kHeapSize + RecordStore::kCommitStepBytes);
  UnlockSegmentOf(store);
  EXPECT_EQ(store.Alloc(kMoveable, kRecord), (made + 1) * 4);
}

// Every refusal is counted and changes nothing: the lock counts stay.
TEST(RecordStore, RefusesMisuseAndChangesNothing) {
  RecordStore none(1);
  EXPECT_EQ(none.Lock(1), nullptr);
  EXPECT_EQ(none.Unlock(1), kFalse);
  EXPECT_EQ(none.Alloc(kMoveable, kRecord), 0);
  EXPECT_EQ(none.Errors(), 3u);
  EXPECT_FALSE(none.Init(10, 12)) << "less than one alignment unit";
  EXPECT_FALSE(none.Init(12, 10));

  RecordStore store(1);
  ASSERT_TRUE(store.Init(0, kHeapSize));
  EXPECT_FALSE(store.Init(0, kHeapSize)) << "set up twice";
  const HLOCAL h = store.Alloc(kMoveable, kRecord);
  ASSERT_EQ(h, 4);
  ASSERT_NE(store.Lock(h), nullptr);
  store.ResetErrors();
  struct Case {
    const char* what;
    bool (*misuse)(RecordStore&);
  };
  const Case cases[] = {
      {"lock of 0", [](RecordStore& s) { return s.Lock(0) == nullptr; }},
      {"lock of the next handle", [](RecordStore& s) { return s.Lock(8) == nullptr; }},
      {"lock of a handle of the later kind", [](RecordStore& s) { return s.Lock(1) == nullptr; }},
      {"lock of 0xFFFF", [](RecordStore& s) { return s.Lock(0xFFFF) == nullptr; }},
      {"unlock of 0", [](RecordStore& s) { return s.Unlock(0) == kFalse; }},
      {"unlock of the next handle", [](RecordStore& s) { return s.Unlock(8) == kFalse; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t errors = store.Errors();
    EXPECT_TRUE(c.misuse(store));
    EXPECT_EQ(store.Errors(), errors + 1);
    EXPECT_EQ(store.LocksOf(h), 1);
    EXPECT_EQ(store.Handles(), 1u);
  }
  // Locks nest up to kMaxLocks; one more is refused, and unlocks go down
  // to 0, one more refused.
  for (unsigned n = 1; n < RecordStore::kMaxLocks; ++n) ASSERT_NE(store.Lock(h), nullptr);
  EXPECT_EQ(store.LocksOf(h), RecordStore::kMaxLocks);
  EXPECT_EQ(store.Lock(h), nullptr);
  EXPECT_EQ(store.LocksOf(h), RecordStore::kMaxLocks);
  for (unsigned n = 0; n < RecordStore::kMaxLocks; ++n) ASSERT_TRUE(store.Unlock(h));
  EXPECT_EQ(store.Unlock(h), kFalse);
  EXPECT_EQ(store.LocksOf(h), 0);
  EXPECT_EQ(store.Errors(), std::size(cases) + 2);
}

}  // namespace
