// The emulated host's windows and their messages: posted and sent, destroyed
// windows and handles that come round again, and what PostMessage and
// SendMessage note in the burst tracker.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/host/fixture.h"

namespace {

using namespace korvan;
using namespace korvan::host_test;
namespace h = korvan::host;

TEST_F(Messages, ThePostedQueueHoldsTwoToTheTwentyAndRefusesTheNext) {
  const HWND w = Window("w");
  constexpr long kCap = 1L << 20;
  long accepted = 0;
  for (long i = 0; i < kCap; ++i) accepted += PostMessage(w, 1, 0, 0) == TRUE;
  EXPECT_EQ(accepted, kCap);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(PostMessage(w, 1, 0, 0), FALSE);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("queue is full"), std::string::npos);
}

TEST_F(Messages, ADestroyedWindowGetsNothingMore) {
  HWND self = 0;
  int calls = 0;
  self = h::CreateWindow([&](HWND hwnd, UINT msg, WPARAM, LPARAM) -> LRESULT {
    ++calls;
    if (msg == 1) {
      EXPECT_TRUE(h::DestroyWindow(hwnd));  // from inside its own procedure
    }
    return 5;
  });
  HWND other = Window("other");
  ASSERT_NE(self, 0);
  ASSERT_NE(other, self);
  EXPECT_EQ(SendMessage(self, 0, 0, 0), 5);
  PostMessage(self, 2, 0, 0);
  PostMessage(other, 3, 0, 0);
  PostMessage(self, 4, 0, 0);
  EXPECT_EQ(SendMessage(self, 1, 0, 0), 5);
  EXPECT_EQ(calls, 2);

  EXPECT_FALSE(h::IsWindow(self));
  EXPECT_FALSE(h::DestroyWindow(self));
  EXPECT_FALSE(PostMessage(self, 5, 0, 0));
  EXPECT_EQ(SendMessage(self, 6, 0, 0), 0);
  EXPECT_FALSE(PostMessage(0, 5, 0, 0));
  EXPECT_EQ(SendMessage(0, 6, 0, 0), 0);
  h::RunPending();
  EXPECT_EQ(calls, 2) << "its pending posted messages were dropped";
  EXPECT_EQ(gLog, (std::vector<std::string>{"other:3p"}));
  EXPECT_NE(Window("new"), self) << "a handle is not given out again at once";
}

// A destroyed window's posted messages go with it, even when its handle has
// come round again (after 65 535 windows) and names a new window.
TEST_F(Messages, StaleMessageMissesAWindowReusingTheHandle) {
  HWND old = Window("old");
  ASSERT_TRUE(PostMessage(old, 1, 0, 0));
  ASSERT_TRUE(h::DestroyWindow(old));
  HWND reused = 0;
  for (int i = 0; i < 0x10000 && reused == 0; ++i) {
    HWND w = Window("new");
    ASSERT_NE(w, 0);
    if (w == old) {
      reused = w;
    } else {
      ASSERT_TRUE(h::DestroyWindow(w));
    }
  }
  ASSERT_EQ(reused, old) << "the handle came round again";
  EXPECT_EQ(h::RunPending(), h::RunStatus::Ok);
  EXPECT_TRUE(gLog.empty()) << gLog.front();
}

// What PostMessage and SendMessage note in the burst tracker, seen through
// the rule: a timer callback makes the first call and re-arms 0, the next
// callback (of the same burst) makes the second call and re-arms 0, and the
// third callback comes at once when the two calls noted different
// deliveries, on the tick when they noted the same. A handle that is no
// window counts as a delivery too.
struct Call {
  bool sent;
  int window;  // 1 and 2 are windows, 0 a handle that is none
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
struct NoteRow {
  Call first, second;
  bool same;
};
const NoteRow kNoteRows[] = {
    {{false, 1, 7, 0, 1}, {false, 1, 7, 0, 1}, true},
    {{false, 1, 7, 0, 1}, {false, 1, 7, 0, 2}, false},
    {{true, 1, 7, 0, 0x10000}, {true, 1, 7, 0, 0x20000}, false},
    {{false, 1, 7, 1, 0}, {false, 1, 7, 2, 0}, false},
    {{false, 1, 7, 0, 0}, {false, 1, 8, 0, 0}, false},
    {{false, 1, 7, 0, 0}, {false, 2, 7, 0, 0}, false},
    {{false, 1, 7, 0, 0}, {true, 1, 7, 0, 0}, false},
    {{true, 1, 7, 0, 0}, {false, 1, 7, 0, 0}, false},
    {{true, 1, 7, 3, 4}, {true, 1, 7, 3, 4}, true},
    {{false, 0, 7, 0, 0}, {false, 0, 8, 0, 0}, false},
    {{true, 0, 7, 0, 0}, {true, 0, 8, 0, 0}, false},
    {{true, 0, 7, 0, 0}, {true, 0, 7, 0, 0}, true},
};

HWND gWindows[3] = {};
const NoteRow* gRow = nullptr;
std::vector<DWORD> gCalledAt;

WORD CallThenReArm(HWND, UINT, INT16 nID, DWORD dwTime) {
  gCalledAt.push_back(dwTime);
  KillTimer(0, static_cast<WORD>(nID));
  if (gCalledAt.size() <= 2) {
    const Call& c = gCalledAt.size() == 1 ? gRow->first : gRow->second;
    if (c.sent)
      SendMessage(gWindows[c.window], c.message, c.wParam, c.lParam);
    else
      PostMessage(gWindows[c.window], c.message, c.wParam, c.lParam);
    SetTimer(0, 0, 0, CallThenReArm);
  }
  return 1;
}

std::string Text(const Call& c) {
  return std::string(c.sent ? "send" : "post") + " to " +
         (c.window != 0 ? "window " + std::to_string(c.window) : std::string("no window")) + " " +
         std::to_string(c.message) + " " + std::to_string(c.wParam) + " " +
         std::to_string(c.lParam);
}

TEST(MessageNotes, EachCallNotesItsWindowMessageParametersAndHow) {
  for (const NoteRow& row : kNoteRows) {
    h::Options o;
    o.resolution = 10;
    h::Reset(o);
    gWindows[0] = 0x7777;  // never a window
    for (int i = 1; i <= 2; ++i)
      gWindows[i] = h::CreateWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    ASSERT_FALSE(h::IsWindow(gWindows[0]));
    gRow = &row;
    gCalledAt.clear();
    ASSERT_NE(SetTimer(0, 0, 10, CallThenReArm), 0);
    ASSERT_EQ(h::RunUntil(100), h::RunStatus::Ok);
    const std::vector<DWORD> want = {10, 10, row.same ? 20u : 10u};
    EXPECT_EQ(gCalledAt, want) << Text(row.first) << ", then " << Text(row.second) << ": "
                               << (row.same ? "the same delivery" : "two deliveries");
  }
}

}  // namespace
