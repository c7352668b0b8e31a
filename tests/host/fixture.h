// fixture.h - what the emulated host's unit tests share: a timer callback
// that records when it fires, windows that log what they get, and their
// fixtures.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/emu/host.h"

namespace korvan::host_test {

struct Fire {
  WORD id;
  DWORD tick;
};
inline std::vector<Fire> gFires;
inline WORD gKillAfter = 0;  // a callback kills its own timer at this many fires

inline WORD Record(HWND hwnd, UINT wMsg, INT16 nID, DWORD dwTime) {
  EXPECT_EQ(hwnd, 0);
  EXPECT_EQ(wMsg, WM_TIMER);
  if (!host::GetOptions().realTime) {
    EXPECT_EQ(dwTime, GetCurrentTime());
  }
  gFires.push_back({static_cast<WORD>(nID), dwTime});
  if (gKillAfter != 0 && gFires.size() == gKillAfter) KillTimer(0, static_cast<WORD>(nID));
  return 0;
}

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    gFires.clear();
    gKillAfter = 0;
  }
  void Start(host::Options o = {}) { host::Reset(o); }
  std::vector<DWORD> Ticks() const {
    std::vector<DWORD> out;
    for (const Fire& f : gFires) out.push_back(f.tick);
    return out;
  }
};

inline std::vector<std::string> gLog;

inline WORD LogTimer(HWND, UINT, INT16 nID, DWORD dwTime) {
  gLog.push_back("T" + std::to_string(nID) + "@" + std::to_string(dwTime));
  return 0;
}

class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Reset();
    gLog.clear();
  }
  // A window that logs "name:message" and runs `extra` for each message.
  HWND Window(std::string name, std::function<LRESULT(UINT, WPARAM, LPARAM)> extra = nullptr) {
    return host::CreateWindow([name, extra](HWND, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
      gLog.push_back(name + ":" + std::to_string(msg) + (host::InSendMessage() ? "s" : "p"));
      return extra ? extra(msg, wp, lp) : 0;
    });
  }
};

}  // namespace korvan::host_test
