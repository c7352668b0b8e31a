// session.h - runs a script on the real library (the KORVAN module on the
// emulated host) and on the model side by side, and compares them after
// every operation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "korvan/client.h"
#include "platform/emu/host.h"
#include "tests/robustness/model.h"
#include "tests/robustness/script.h"

namespace korvan::robust {

using ScheduleFn = PFNSCHEDULEMESSAGE;
using DeleteFn = PFNDELETESCHEDULEDMESSAGE;
using QueryFn = PFNINSCHEDULEDMESSAGE;

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A fresh run: the module freed, the host reset, the module loaded again.
  // False (with the reason in Error()) when the module cannot be loaded.
  bool Begin(const Config& cfg);
  // The next run on the same loaded library, which Settle() has brought
  // back to an empty queue with no timer: only the heap keeps the records of
  // earlier runs. The host's clock goes on.
  bool Continue(const Config& cfg);
  // Empties the queue, lets the armed timer expire, clears faults and
  // reactions. "" or what went wrong.
  std::string Settle();
  void End();

  // One operation on both sides; "" when they agree and every invariant
  // holds, else what differs.
  std::string Step(const Op& op);
  std::string CheckInvariants(bool audit = true);
  // Whether Step() audits the heap after every operation; when not, Run()
  // audits once at the end of the sequence (a lock left behind or a damaged
  // heap stays so). The audit scans the whole heap: the exhaustive check
  // cannot afford it on every step.
  bool auditEachStep = true;
  // Whether an operation can reach the library or the host's timers.
  static bool Touches(const Op& op) {
    return op.kind != OpKind::Arm && op.kind != OpKind::FailAlloc && op.kind != OpKind::FailTimer;
  }

  // Runs a whole sequence (Begin included); "" or the first divergence,
  // with *failedStep set to its index.
  std::string Run(const Sequence& seq, std::size_t count, std::size_t* failedStep);
  // The same on the loaded library after Settle() (Begin when none is).
  std::string RunSettled(const Sequence& seq, std::size_t* failedStep);

  // Whether a module is loaded (Begin() has run and End() has not).
  bool Loaded() const { return hmod_ != 0; }
  const std::string& Error() const { return error_; }
  Model& model() { return model_; }
  const Log& LastRealLog() const { return lastReal_; }
  const Log& LastModelLog() const { return lastModel_; }
  std::uint64_t Deliveries() const { return deliveries_; }

  // Direct access for tests that step outside the script.
  ScheduleFn schedule = nullptr;
  DeleteFn del = nullptr;
  QueryFn query = nullptr;
  WORD DataSegment() const { return seg_; }
  HWND Window(int slot) const { return hwnd_[static_cast<std::size_t>(slot)]; }
  HSCHEDULE Handle(std::uint32_t serial) const { return handles_[serial]; }
  std::size_t Issued() const { return handles_.size(); }
  bool Issued(std::uint16_t h) const { return everIssued_[h] == generation_; }
  // Whether the heap cannot hold one more record.
  bool HeapFull() const;

 private:
  std::string Run(const Sequence& seq, std::size_t count, std::size_t* failedStep, bool fresh);
  bool Load();
  void Prepare(const Config& cfg);
  LRESULT WindowProc(int slot, UINT message, WPARAM wParam, LPARAM lParam);
  void React(int slot, std::uint32_t self);
  HSCHEDULE HandleFor(const Resolved& r);
  std::int32_t RealSchedule(const ScheduleArgs& a);
  std::int32_t RealDelete(const Resolved& r);
  std::string Compare();

  host::HMODULE hmod_ = 0;
  WORD seg_ = 0;
  std::string error_;
  Model model_;
  Log real_, modelLog_, lastReal_, lastModel_;
  std::array<HWND, kMaxWindows> hwnd_{};
  std::array<Reaction, kMaxWindows> reaction_{};
  std::array<std::int16_t, kMaxWindows> shots_{};
  std::vector<HSCHEDULE> handles_;
  std::vector<std::uint32_t> everIssued_;  // == generation_: issued since the load
  std::uint32_t generation_ = 1;
  long lastDeleted_ = -1;
  bool haveLive_ = false;
  WORD liveTimer_ = 0;
  std::size_t baseBlocks_ = 0;
  std::uint64_t deliveries_ = 0;
  std::size_t step_ = 0;
};

}  // namespace korvan::robust
