// The emulated host's windows and their messages: posted and sent, destroyed
// windows and handles that come round again.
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

}  // namespace
