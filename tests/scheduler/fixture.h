// fixture.h - loads KORVAN through the host's loader, binds it by ordinal
// as any client would, and records what window procedures receive.
//
// Every test runs in virtual time with the heap moving every unlocked block
// on every heap call, and the heap is audited after each call the test makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "korvan/client.h"
#include "platform/emu/host.h"

namespace korvan::test {

using host::Millis;

enum Via { POSTED, SENT };

// One message as a window procedure saw it.
struct Received {
  Millis t;
  int nWindow;  // index in the fixture's window list
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  Via via;
  BOOL bInScheduled;  // InScheduledMessage() on entry
};

// An expected message; the table form of Received.
struct Expected {
  Millis t;
  int nWindow;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  Via via;
  BOOL bInScheduled;
};

// A platform call the library made, as seen through the host's spy.
struct Call {
  enum Kind { SETTIMER, KILLTIMER, CALLBACK } kind;
  Millis t;
  WORD wValue;   // SETTIMER: interval; KILLTIMER, CALLBACK: timer id
  WORD wResult;  // SETTIMER: identifier returned
};

using Reaction = std::function<void(const Received&)>;

class KorvanTest : public ::testing::Test {
 protected:
  using PSCHEDULE = PFNSCHEDULEMESSAGE;
  using PDELETE = PFNDELETESCHEDULEDMESSAGE;
  using PINSCHEDULED = PFNINSCHEDULEDMESSAGE;

  // Resets the host with `options` and loads KORVAN. The heap moves every
  // unlocked block on every call unless a test asks otherwise.
  void Start(host::Options options = {}, bool bMoveEveryCall = true) {
    options.moveEveryCall = bMoveEveryCall;
    host::Reset(options);
    host::Spy spy;
    spy.setTimer = [this](WORD wInterval, WORD wResult) {
      calls.push_back({Call::SETTIMER, host::Now(), wInterval, wResult});
    };
    spy.killTimer = [this](WORD wId) { calls.push_back({Call::KILLTIMER, host::Now(), wId, 0}); };
    spy.timerCallback = [this](TIMERPROC, WORD wId) {
      calls.push_back({Call::CALLBACK, host::Now(), wId, 0});
    };
    host::SetSpy(spy);
    hModule = host::LoadModule("KORVAN");
    ASSERT_NE(hModule, 0) << host::LastError();
    KORVANCLIENT client;
    ASSERT_TRUE(BindKorvanClient(hModule, &client, nullptr));
    pSchedule = client.lpfnScheduleMessage;
    pDelete = client.lpfnDeleteScheduledMessage;
    pInScheduled = client.lpfnInScheduledMessage;
    wDataSeg = host::GetModuleDataSegment(hModule);
  }

  void TearDown() override {
    if (hModule != 0) host::FreeModule(hModule);
    host::SetSpy({});
    host::Reset();
  }

  // A window whose procedure records each message, then runs `reaction`.
  HWND Window(Reaction reaction = {}) {
    int nWindow = static_cast<int>(windows.size());
    HWND hwnd = host::CreateWindow(
        [this, nWindow, reaction](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
          Received r{host::Now(),   nWindow, message,
                     wParam,        lParam,  host::InSendMessage() ? SENT : POSTED,
                     pInScheduled()};
          received.push_back(r);
          if (reaction) reaction(r);
          Audit();
          return 0;
        });
    windows.push_back(hwnd);
    return hwnd;
  }

  HSCHEDULE Schedule(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, WORD wDelay,
                     WORD wFlags) {
    HSCHEDULE h = pSchedule(hwnd, message, wParam, lParam, wDelay, wFlags);
    Audit();
    return h;
  }
  BOOL Delete(HSCHEDULE hEntry) {
    BOOL b = pDelete(hEntry);
    Audit();
    return b;
  }
  BOOL InScheduled() { return pInScheduled(); }

  void RunUntil(Millis until) {
    host::RunStatus status = host::RunUntil(until);
    EXPECT_EQ(status, host::RunStatus::Ok) << host::LastError();
    Audit();
  }

  // The heap is intact; outside any delivery no record is left locked.
  void Audit() {
    host::HeapAudit audit = host::AuditHeap(wDataSeg);
    EXPECT_TRUE(audit.ok) << audit.problem;
    if (host::LoopDepth() == 0 && !host::InSendMessage()) {
      EXPECT_EQ(audit.lockedBlocks, 0u);
    }
    EXPECT_EQ(host::HeapErrors(), 0u);
  }

  // (time, message) of everything received, in order.
  std::vector<std::pair<Millis, UINT>> Deliveries() const {
    std::vector<std::pair<Millis, UINT>> v;
    for (const Received& r : received) v.emplace_back(r.t, r.message);
    return v;
  }

  std::vector<Call> CallsOf(Call::Kind kind) const {
    std::vector<Call> v;
    for (const Call& c : calls) {
      if (c.kind == kind) v.push_back(c);
    }
    return v;
  }

  host::HMODULE hModule = 0;
  WORD wDataSeg = 0;
  PSCHEDULE pSchedule = nullptr;
  PDELETE pDelete = nullptr;
  PINSCHEDULED pInScheduled = nullptr;
  std::vector<HWND> windows;
  std::vector<Received> received;
  std::vector<Call> calls;
};

inline std::string Describe(const Received& r) {
  char s[120];
  std::snprintf(s, sizeof s, "%6llu  win %d  msg 0x%04X  wParam 0x%04X  lParam 0x%08X  %s  %s",
                static_cast<unsigned long long>(r.t), r.nWindow, static_cast<unsigned>(r.message),
                static_cast<unsigned>(r.wParam), static_cast<unsigned>(r.lParam),
                r.via == SENT ? "sent  " : "posted", r.bInScheduled ? "TRUE" : "FALSE");
  return s;
}

// Compares what the procedures received with a table, printing the whole
// recorded sequence on a mismatch and naming the caller's line.
inline void CheckSequence(const std::vector<Received>& got, const Expected* pExpected,
                          std::size_t nExpected, const char* file, int line) {
  bool bSame = got.size() == nExpected;
  for (std::size_t i = 0; bSame && i < nExpected; i++) {
    const Received& g = got[i];
    const Expected& e = pExpected[i];
    bSame = g.t == e.t && g.nWindow == e.nWindow && g.message == e.message &&
            g.wParam == e.wParam && g.lParam == e.lParam && g.via == e.via &&
            g.bInScheduled == e.bInScheduled;
  }
  if (bSame) return;
  std::string text;
  text += "expected:\n";
  for (std::size_t i = 0; i < nExpected; i++) {
    const Expected& e = pExpected[i];
    text += "  " +
            Describe({e.t, e.nWindow, e.message, e.wParam, e.lParam, e.via, e.bInScheduled}) + "\n";
  }
  text += "received:\n";
  for (const Received& g : got) text += "  " + Describe(g) + "\n";
  ADD_FAILURE_AT(file, line) << "message sequence differs\n" << text;
}

template <std::size_t N>
void CheckSequenceAt(const std::vector<Received>& got, const Expected (&table)[N], const char* file,
                     int line) {
  CheckSequence(got, table, N, file, line);
}

#define CHECK_SEQUENCE(got, table) \
  ::korvan::test::CheckSequenceAt((got), (table), __FILE__, __LINE__)

}  // namespace korvan::test
