#include "tests/robustness/session.h"

#include <cstdio>

namespace korvan::robust {

namespace {

// The text is cut at 511 characters. The arguments go through C varargs, so strings must be passed
// as c_str(); a temporary string lives until the call has returned.
std::string Fmt(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

// One entry for each 16-bit value, so a handle can index the table without a range check. The
// entries are 0 while generation_ starts at 1, so no handle counts as issued yet.
Session::Session() : everIssued_(65536, 0) {}

// The installed spies capture this, so they have to be removed before the object goes.
Session::~Session() { End(); }

bool Session::Load() {
  hmod_ = host::LoadModule("KORVAN");
  if (hmod_ == 0) {
    error_ = "LoadModule(\"KORVAN\") failed: " + host::LastError();
    return false;
  }
  // By ordinal, as a client that binds by number does.
  KORVANCLIENT client;
  BindKorvanClient(hmod_, &client, nullptr);
  schedule = client.lpfnScheduleMessage;
  del = client.lpfnDeleteScheduledMessage;
  query = client.lpfnInScheduledMessage;
  seg_ = host::GetModuleDataSegment(hmod_);
  if (!schedule || !del || !query || seg_ == 0) {
    error_ = "KORVAN lacks an export at ordinal 10, 11 or 12, or a data segment";
    return false;
  }
  // A new generation makes every earlier stamp stale without clearing 65536 entries: a handle
  // stamped 2 no longer counts as issued once generation_ is 3.
  ++generation_;
  return true;
}

// The spies go first, so timer calls made while the module is being freed are not recorded. A
// second call does nothing, as hmod_ is 0 by then.
void Session::End() {
  if (hmod_ != 0) {
    host::SetSpy({});
    host::FreeModule(hmod_);
    hmod_ = 0;
  }
}

// Shared by Begin and Continue: replaces the windows, forgets reactions and serials, installs the
// spies and starts the model. Slots from cfg.windows upward hold handle 0, so with 2 windows slots
// 2 and 3 name no window.
void Session::Prepare(const Config& cfg) {
  for (int i = 0; i < kMaxWindows; ++i) {
    const auto s = static_cast<std::size_t>(i);
    if (hwnd_[s] != 0) host::DestroyWindow(hwnd_[s]);
    hwnd_[s] = 0;
    if (i < cfg.windows)
      hwnd_[s] = host::CreateWindow(
          [this, i](HWND, UINT m, WPARAM wp, LPARAM lp) { return WindowProc(i, m, wp, lp); });
    reaction_[s] = {};
    shots_[s] = 0;
  }
  // Serials start at 0 again, but everIssued_ keeps its stamps: handles from earlier runs on this
  // load stay known, so a repeat is still noticed and a bogus target still avoids them.
  handles_.clear();
  lastDeleted_ = -1;
  step_ = 0;
  host::Spy spy;
  spy.setTimer = [this](WORD interval, WORD result) {
    Event e{};
    e.kind = EvKind::SetTimer;
    e.t = host::Now();
    e.value = interval;
    e.ok = result != 0;
    real_.push_back(e);
    if (result != 0) {
      haveLive_ = true;
      liveTimer_ = result;
    }
  };
  // Only the first kill of the timer armed last is ok; a repeated kill or another id gives false,
  // as the model's event must too.
  spy.killTimer = [this](WORD id) {
    Event e{};
    e.kind = EvKind::KillTimer;
    e.t = host::Now();
    e.ok = haveLive_ && id == liveTimer_;
    real_.push_back(e);
    if (e.ok) haveLive_ = false;
  };
  spy.timerCallback = [this](TIMERPROC, WORD) {
    Event e{};
    e.kind = EvKind::Callback;
    e.t = host::Now();
    real_.push_back(e);
  };
  host::SetSpy(spy);
  // Counted before the run makes any schedule, so records left from earlier runs on the same load
  // belong to the base and CheckInvariants adds only this run's.
  baseBlocks_ = host::AuditHeap(seg_).blocks;
  model_.Start(cfg, host::Now(), &modelLog_);
  real_.clear();
  modelLog_.clear();
}

bool Session::Begin(const Config& cfg) {
  End();
  host::Options o;
  o.startTick = cfg.startTick;
  o.resolution = cfg.resolution;
  host::Reset(o);
  // These handles date from before the reset; without zeroing them Prepare would pass them to
  // DestroyWindow.
  hwnd_ = {};
  haveLive_ = false;
  if (!Load()) return false;
  Prepare(cfg);
  return true;
}

// The host is not reset here, so its start tick and resolution stay in force and replace those in
// cfg; otherwise the model would start from settings the host does not have. Only the window count
// is taken from cfg.
bool Session::Continue(const Config& cfg) {
  if (hmod_ == 0) return Begin(cfg);
  Config c = cfg;
  c.startTick = host::GetOptions().startTick;
  c.resolution = host::GetOptions().resolution;
  Prepare(c);
  return true;
}

std::string Session::Settle() {
  Op op{};
  op.kind = OpKind::FailAlloc;
  op.on = false;
  std::string r = Step(op);
  if (!r.empty()) return r;
  op = {};
  op.kind = OpKind::FailTimer;
  if (!(r = Step(op)).empty()) return r;
  for (int i = 0; i < kMaxWindows; ++i) {
    op = {};
    op.kind = OpKind::Arm;
    op.window = static_cast<std::uint8_t>(i);
    if (!(r = Step(op)).empty()) return r;
  }
  while (model_.queueLen > 0) {
    op = {};
    op.kind = OpKind::Delete;
    op.target = {TargetKind::Serial, model_.queue[0]};
    if (!(r = Step(op)).empty()) return r;
  }
  if (model_.haveTimer) {
    op = {};
    op.kind = OpKind::Advance;
    op.ms = static_cast<std::uint32_t>(model_.timerNext - model_.now);
    if (!(r = Step(op)).empty()) return r;
  }
  if (!host::Timers().empty())
    return "a timer is still armed after the queue was emptied and it fired";
  // A tick with nothing due, so that the last burst (spent by that last
  // callback, which delivered nothing) no longer holds a client's interval 0:
  // the next sequence starts from a host the model knows.
  op = {};
  op.kind = OpKind::Advance;
  op.ms = host::GetOptions().resolution == 0 ? 1 : host::GetOptions().resolution;
  return Step(op);
}

// Judges by the average block, as the audit gives only totals. With 100 blocks using 1600 bytes
// the average is 16, and the heap counts as full when its capacity is below 1632. An empty heap
// has no average, so a fixed 64 bytes stands in.
bool Session::HeapFull() const {
  const host::HeapAudit a = host::AuditHeap(seg_);
  if (a.blocks == 0) return a.capacity < 64;
  const std::size_t perBlock = a.bytesUsed / a.blocks;
  return a.capacity < a.bytesUsed + 2 * perBlock;
}

HSCHEDULE Session::HandleFor(const Resolved& r) {
  if (r.isSerial) return r.serial < handles_.size() ? handles_[r.serial] : HSCHEDULE{0};
  if (r.zero) return 0;
  // Steps upward to the first nonzero value not issued since the load. The cast wraps 0xFFFF to 0,
  // which is skipped, so the search goes on at 1.
  std::uint16_t v = r.bogus;
  while (v == 0 || everIssued_[v] == generation_) v = static_cast<std::uint16_t>(v + 1);
  return v;
}

// Returns 1 for a handle and 0 for none, the form the logs compare, since handle values mean
// nothing to the model. A failed call adds nothing to handles_, so the next attempt gets the same
// serial.
std::int32_t Session::RealSchedule(const ScheduleArgs& a) {
  const auto serial = static_cast<std::uint32_t>(handles_.size());
  const Message m = MessageFor(serial, a.salt);
  // A slot out of range, such as kNeverWindow, becomes the fixed value 0x7FFE.
  const HWND hw = a.window < kMaxWindows ? hwnd_[a.window] : HWND{0x7FFE};
  const HSCHEDULE h = schedule(hw, m.message, m.wParam, m.lParam, a.delay, a.flags);
  if (h == 0) {
    // A heap that really is full is the one failure the model cannot know
    // in advance; from here on it knows how many records the heap holds.
    if (model_.AllocOk() && HeapFull()) model_.allocLimit = static_cast<long>(model_.issued);
    return 0;
  }
  if (everIssued_[h] == generation_) {
    std::fprintf(stderr, "handle 0x%04x issued twice\n", unsigned{h});
    return 2;  // the model never answers 2: the step diverges
  }
  everIssued_[h] = generation_;
  handles_.push_back(h);
  return 1;
}

std::int32_t Session::RealDelete(const Resolved& r) {
  const KORVAN_BOOL b = del(HandleFor(r));
  // Only a successful delete by serial moves lastDeleted_, which later LastDeleted targets resolve
  // to; a raw handle value has no serial to remember.
  if (b == TRUE && r.isSerial) lastDeleted_ = static_cast<long>(r.serial);
  return b;
}

// The delivery is logged before the reaction runs, so whatever the reaction causes follows it in
// the log. Posted messages are logged but do not react.
LRESULT Session::WindowProc(int slot, UINT message, WPARAM wParam, LPARAM lParam) {
  Event d{};
  d.kind = EvKind::Deliver;
  d.t = host::Now();
  d.window = static_cast<std::uint8_t>(slot);
  d.message = message;
  d.wParam = wParam;
  d.lParam = lParam;
  d.sent = host::InSendMessage() != FALSE;
  d.inScheduled = query() != FALSE;
  real_.push_back(d);
  ++deliveries_;
  if (d.sent) React(slot, SerialOf(lParam));
  return 0;
}

void Session::React(int slot, std::uint32_t self) {
  const auto s = static_cast<std::size_t>(slot);
  if (shots_[s] == 0 || reaction_[s].kind == ReactKind::None) return;
  // Counted down before acting, because a nested loop can deliver to this window again: with one
  // shot left, that inner delivery finds 0 and does not react. A negative count is left alone and
  // so does not run out.
  if (shots_[s] > 0) --shots_[s];
  const Reaction r = reaction_[s];
  // A serial with no entry in handles_ becomes -1, which Resolve takes as being outside a
  // delivery.
  const long selfSerial = self < handles_.size() ? static_cast<long>(self) : -1;
  Event ret{};
  ret.kind = EvKind::Return;
  switch (r.kind) {
    case ReactKind::Delete:
      ret.ret = RetKind::Delete;
      ret.value = RealDelete(
          Resolve(r.target, static_cast<std::uint32_t>(handles_.size()), selfSerial, lastDeleted_));
      ret.t = host::Now();
      real_.push_back(ret);
      break;
    case ReactKind::Schedule:
    case ReactKind::ScheduleLoop:
      ret.ret = RetKind::Schedule;
      ret.value = RealSchedule(r.sched);
      ret.t = host::Now();
      real_.push_back(ret);
      // The return is logged before the loop starts, so the callbacks and deliveries of the loop
      // come after it.
      if (r.kind == ReactKind::ScheduleLoop && host::RunFor(r.ms) != host::RunStatus::Ok &&
          error_.empty())
        error_ = "nested message loop: " + host::LastError();
      break;
    case ReactKind::Query:
      ret.ret = RetKind::Query;
      ret.value = query();
      ret.t = host::Now();
      real_.push_back(ret);
      break;
    case ReactKind::Loop:
      // A window procedure cannot hand an error back to Step, so the first one is kept in error_,
      // and Compare returns it ahead of any difference in the logs.
      if (host::RunFor(r.ms) != host::RunStatus::Ok && error_.empty())
        error_ = "nested message loop: " + host::LastError();
      break;
    case ReactKind::Busy:
      host::Busy(r.ms);
      break;
    case ReactKind::None:
      break;
  }
}

// Return events are added after the call, so timer events raised inside the call come before them.
std::string Session::Step(const Op& op) {
  real_.clear();
  modelLog_.clear();
  error_.clear();
  Event ret{};
  ret.kind = EvKind::Return;
  switch (op.kind) {
    case OpKind::Schedule:
      ret.ret = RetKind::Schedule;
      ret.value = RealSchedule(op.sched);
      ret.t = host::Now();
      real_.push_back(ret);
      break;
    case OpKind::Delete:
      ret.ret = RetKind::Delete;
      ret.value = RealDelete(
          Resolve(op.target, static_cast<std::uint32_t>(handles_.size()), -1, lastDeleted_));
      ret.t = host::Now();
      real_.push_back(ret);
      break;
    case OpKind::Query:
      ret.ret = RetKind::Query;
      ret.value = query();
      ret.t = host::Now();
      real_.push_back(ret);
      break;
    case OpKind::Advance:
      if (host::RunFor(op.ms) != host::RunStatus::Ok && error_.empty())
        error_ = "message loop: " + host::LastError();
      break;
    case OpKind::Busy:
      host::Busy(op.ms);
      break;
    case OpKind::Destroy:
      ret.ret = RetKind::Destroy;
      // The slot keeps its handle after the destroy, so later operations on it name a window that
      // is gone.
      ret.value = op.window < kMaxWindows ? host::DestroyWindow(hwnd_[op.window]) : FALSE;
      ret.t = host::Now();
      real_.push_back(ret);
      break;
    case OpKind::Arm:
      if (op.window < kMaxWindows) {
        reaction_[op.window] = op.reaction;
        shots_[op.window] = op.shots;
      }
      break;
    case OpKind::FailAlloc:
      host::SetFailAllocAfter(op.on ? 0 : -1);
      break;
    case OpKind::FailTimer:
      host::SetTimerFailSpan(host::Now(), host::Now() + op.ms);
      break;
  }
  // The model comes second because RealSchedule may just have set its allocLimit, which has to be
  // in place before the model handles the same operation.
  model_.Apply(op);
  if (model_.runaway && error_.empty()) error_ = "model: the message loop never becomes idle";
  std::string r = Compare();
  // Invariants are checked only when the logs agree, as they measure the library against the
  // model's state.
  if (r.empty() && Touches(op)) r = CheckInvariants(auditEachStep);
  // Swapped on failure too, so the logs of the diverging step can still be read through
  // LastRealLog and LastModelLog.
  lastReal_.swap(real_);
  lastModel_.swap(modelLog_);
  ++step_;
  return r;
}

std::string Session::Compare() {
  if (!error_.empty()) return error_;
  // Going by the longer log catches a missing event: with 3 library events and 2 from the model,
  // index 2 shows "(nothing)" for the model.
  const std::size_t n = std::max(real_.size(), modelLog_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool haveReal = i < real_.size(), haveModel = i < modelLog_.size();
    if (haveReal && haveModel && real_[i] == modelLog_[i]) continue;
    return Fmt("event %zu: library: %s; model: %s", i,
               haveReal ? Describe(real_[i]).c_str() : "(nothing)",
               haveModel ? Describe(modelLog_[i]).c_str() : "(nothing)");
  }
  return "";
}

// Returns the first broken rule, or "". Without audit the heap scan at the end is left out, but
// the queued records are still read.
std::string Session::CheckInvariants(bool audit) {
  if (query() != FALSE) return "InScheduledMessage is TRUE outside any delivery";
  const std::vector<host::TimerInfo> timers = host::Timers();
  if (model_.haveTimer) {
    if (timers.size() != 1)
      return Fmt("%zu timers live, the model has one (interval %u)", timers.size(),
                 unsigned{model_.timerInterval});
    const host::TimerInfo& t = timers[0];
    if (t.interval != model_.timerInterval || t.armedAt != model_.timerArmedAt ||
        t.nextFire != model_.timerNext)
      return Fmt("timer interval %u armed at %llu firing at %llu; model: %u at %llu firing at %llu",
                 unsigned{t.interval}, static_cast<unsigned long long>(t.armedAt),
                 static_cast<unsigned long long>(t.nextFire), unsigned{model_.timerInterval},
                 static_cast<unsigned long long>(model_.timerArmedAt),
                 static_cast<unsigned long long>(model_.timerNext));
  } else if (!timers.empty()) {
    return Fmt("%zu timers live, the model has none", timers.size());
  }
  if (model_.queueLen > 0 && !model_.lastSetTimerFailed && timers.empty())
    return "the queue is not empty and SetTimer has not failed, yet no timer is armed";
  // The model's own queue: no serial twice.
  for (int i = 0; i < model_.queueLen; ++i)
    for (int j = i + 1; j < model_.queueLen; ++j)
      if (model_.queue[static_cast<std::size_t>(i)] == model_.queue[static_cast<std::size_t>(j)])
        return "model queue holds a schedule twice";
  if (host::HeapErrors() != 0) return Fmt("%zu heap errors caught", host::HeapErrors());
  // The library's queue as it lies in its heap: from the model's head the
  // chain of hNext is the model's queue and ends in 0, with no handle twice;
  // each member keeps the low 8 bits of its flags and its delay (the first
  // three 16-bit fields of the record).
  for (int i = 0; i < model_.queueLen; ++i) {
    const std::uint32_t serial = model_.queue[static_cast<std::size_t>(i)];
    // Relies on both sides having issued the same serials, which is why Step compares the logs
    // first.
    const HSCHEDULE h = handles_[serial];
    std::uint16_t fields[3] = {};
    if (host::PeekBlock(seg_, h, fields, sizeof fields) != sizeof fields)
      return Fmt("queued handle 0x%04x is no block of the library's heap", unsigned{h});
    const std::uint16_t next = fields[0], flags = fields[1], delay = fields[2];
    const HSCHEDULE want = i + 1 < model_.queueLen
                               ? handles_[model_.queue[static_cast<std::size_t>(i + 1)]]
                               : HSCHEDULE{0};
    // For a model queue of serials 3, 1 the record of 3 must point to the handle of 1, and the
    // record of 1 must hold 0.
    if (next != want)
      return Fmt("queue position %d (handle 0x%04x): next is 0x%04x, the model's is 0x%04x", i,
                 unsigned{h}, unsigned{next}, unsigned{want});
    const ModelEntry& e = model_.entries[serial];
    if (flags != e.wFlags || delay != e.wDelay)
      return Fmt("handle 0x%04x holds flags 0x%04x delay %u; the model: flags 0x%04x delay %u",
                 unsigned{h}, unsigned{flags}, unsigned{delay}, unsigned{e.wFlags},
                 unsigned{e.wDelay});
  }
  if (!audit) return "";
  const host::HeapAudit a = host::AuditHeap(seg_);
  if (!a.ok) return "heap audit: " + a.problem;
  if (a.lockedBlocks != 0)
    return Fmt("%zu heap blocks still locked outside any call", a.lockedBlocks);
  // A deleted schedule keeps its block: from a base of 5, three schedules with one deleted still
  // give 8.
  if (a.blocks != baseBlocks_ + model_.issued)
    return Fmt("%zu heap blocks, expected %zu (one per schedule ever made)", a.blocks,
               baseBlocks_ + model_.issued);
  // Read again so that an error counted during the peeks or the audit is reported as well.
  if (host::HeapErrors() != 0) return Fmt("%zu heap errors caught", host::HeapErrors());
  return "";
}

// A failure while settling is reported as step 0 although no operation of seq has run; the prefix
// in the text tells them apart.
std::string Session::RunSettled(const Sequence& seq, std::size_t* failedStep) {
  if (hmod_ != 0) {
    const std::string r = Settle();
    if (!r.empty()) {
      if (failedStep) *failedStep = 0;
      return "settling after the previous sequence: " + r;
    }
  }
  return Run(seq, seq.ops.size(), failedStep, hmod_ == 0);
}

std::string Session::Run(const Sequence& seq, std::size_t count, std::size_t* failedStep) {
  return Run(seq, count, failedStep, true);
}

// On success *failedStep is left as it was. A count beyond the sequence is cut to its length, and
// a smaller one runs only that prefix.
std::string Session::Run(const Sequence& seq, std::size_t count, std::size_t* failedStep,
                         bool fresh) {
  if (!(fresh ? Begin(seq.cfg) : Continue(seq.cfg))) {
    if (failedStep) *failedStep = 0;
    return error_;
  }
  const std::size_t n = std::min(count, seq.ops.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string r = Step(seq.ops[i]);
    // With auditing per step off, the single audit follows the last operation, and a problem it
    // finds is put down to that index even if an earlier step caused it.
    if (r.empty() && !auditEachStep && i + 1 == n) r = CheckInvariants(true);
    if (!r.empty()) {
      if (failedStep) *failedStep = i;
      return r;
    }
  }
  return "";
}

}  // namespace korvan::robust
