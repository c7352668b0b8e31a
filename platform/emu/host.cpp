// host.cpp - the emulated USER: clock, timers, windows, messages and the
// message loop, plus the host's thread guard.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "platform/burst.h"
#include "platform/emu/host_internal.h"
#include "platform/emu/state.h"

namespace korvan::host {

namespace {

using Clock = std::chrono::steady_clock;

// More posted messages than this means a runaway producer; PostMessage fails.
constexpr std::size_t kMaxPosted = 1u << 20;

// How far behind the clock the dwTime of a strict timer callback is.
constexpr DWORD kStaleTimerTime = 30'000;

constexpr std::uint32_t kNoTimer = 0xFFFFFFFF;

struct Timer {
  WORD id;
  WORD interval;
  Millis armedAt;
  Millis nextFire;
  TIMERPROC proc;
  std::uint32_t older;  // neighbours in the list of live timers, oldest first
  std::uint32_t newer;
  // Armed with interval 0 by a callback whose burst goes on: its callback,
  // due at once, belongs to that burst rather than starting one.
  bool continuesBurst;
};

// The live timers: slots that are reused, linked oldest first, and a table
// from identifier to slot, so that neither SetTimer nor KillTimer searches or,
// once the slots are there, allocates.
class TimerTable {
 public:
  std::size_t Size() const { return live_; }
  std::uint32_t Oldest() const { return oldest_; }
  Timer& At(std::uint32_t slot) { return slots_[slot]; }
  const Timer& At(std::uint32_t slot) const { return slots_[slot]; }

  // The slot of a live timer, or kNoTimer.
  std::uint32_t Find(WORD id) const {
    return slotOfId_.empty() || slotOfId_[id] == 0 ? kNoTimer : slotOfId_[id] - 1u;
  }

  void Add(const Timer& t) {
    std::uint32_t slot = free_;
    if (slot == kNoTimer) [[unlikely]]
      slot = NewSlot();
    Timer& s = slots_[slot];
    free_ = s.newer;
    s = t;
    s.older = newest_;
    s.newer = kNoTimer;
    if (newest_ != kNoTimer)
      slots_[newest_].newer = slot;
    else
      oldest_ = slot;
    newest_ = slot;
    slotOfId_[t.id] = static_cast<std::uint16_t>(slot + 1);
    ++live_;
  }

  // No live timers, with the storage kept for the next run.
  void Clear() {
    for (std::uint32_t i = oldest_; i != kNoTimer; i = slots_[i].newer) slotOfId_[slots_[i].id] = 0;
    slots_.clear();
    free_ = oldest_ = newest_ = kNoTimer;
    live_ = 0;
  }

  void Remove(std::uint32_t slot) {
    Timer& s = slots_[slot];
    if (s.older != kNoTimer)
      slots_[s.older].newer = s.newer;
    else
      oldest_ = s.newer;
    if (s.newer != kNoTimer)
      slots_[s.newer].older = s.older;
    else
      newest_ = s.older;
    slotOfId_[s.id] = 0;
    s.newer = free_;  // free slots are linked through `newer`
    free_ = slot;
    --live_;
  }

 private:
  // A slot for the free list when it is empty; the identifier table is made
  // with the first.
  [[gnu::noinline]] std::uint32_t NewSlot() {
    if (slotOfId_.empty()) slotOfId_.assign(0x10000, 0);
    slots_.emplace_back();
    slots_.back().newer = kNoTimer;
    return free_ = static_cast<std::uint32_t>(slots_.size() - 1);
  }

  std::vector<Timer> slots_;
  std::uint32_t free_ = kNoTimer;        // first free slot
  std::vector<std::uint16_t> slotOfId_;  // slot + 1 of each live identifier; 0 for none
  std::uint32_t oldest_ = kNoTimer;
  std::uint32_t newest_ = kNoTimer;
  std::size_t live_ = 0;
};

struct Posted {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

struct Window {
  WindowProc proc;
  unsigned calls = 0;      // calls of its procedure in progress
  bool destroyed = false;  // destroyed during one of them: freed when the last returns
};

// The deliveries of a burst's record. Cleared by count, so that a burst
// reuses what the ones before it grew.
class DeliveryList {
 public:
  const BurstDelivery* begin() const { return items_.data(); }
  const BurstDelivery* end() const { return items_.data() + count_; }
  void clear() { count_ = 0; }
  void release() {
    items_ = {};
    count_ = 0;
  }
  bool push_back(const BurstDelivery& d) {
    if (count_ == items_.size()) [[unlikely]]
      Grow();
    items_[count_++] = d;
    return true;
  }

 private:
  [[gnu::noinline, gnu::cold]] void Grow() {
    items_.resize(std::max<std::size_t>(16, 2 * items_.size()));
  }

  std::vector<BurstDelivery> items_;
  std::size_t count_ = 0;
};

using Burst = BurstRecord<DeliveryList>;

constexpr unsigned kNoCallback = ~0u;

struct State {
  Options options;
  Millis virtualNow = 0;
  Clock::time_point realStart = Clock::now();
  TimerTable timers;
  WORD nextTimerId = 1;
  // The live windows by handle: every 16-bit handle has a slot once the
  // first window is made, so a message finds its procedure with one index.
  std::vector<std::unique_ptr<Window>> windows;
  std::size_t windowCount = 0;
  WORD nextWindow = 0x0100;
  std::deque<Posted> posted;
  std::map<std::pair<Millis, std::uint64_t>, std::function<void()>> actions;
  std::uint64_t actionSeq = 0;
  unsigned callLevel = 0;      // procedure calls in progress
  bool innermostSent = false;  // the innermost of them came through SendMessage
  // The innermost timer callback in progress: its call level (kNoCallback
  // when none is), whether it has delivered, and its burst.
  unsigned callbackLevel = kNoCallback;
  bool callbackDelivered = false;
  Burst burst;
  std::vector<Burst> outerBursts;  // of callbacks that nested ones interrupt
  unsigned depth = 0;
  RunStatus halt = RunStatus::Ok;
  std::string lastError;
  Millis instant = 0;
  unsigned dispatchesAtInstant = 0;
  Spy spy;
};

// The one host: everything a run has, from Reset() to the next Reset(). A
// plain object rather than a function's static, so that a service reaches it
// without a guard check.
State gState;
inline State& HostState() { return gState; }

// The thread guard. Every Reset() starts a new epoch (so does every
// module's last FreeModule, for the drivers that bind exports); a thread that
// has passed the full check of the epoch remembers it, so the check on every
// service call after the first is one comparison with a thread-local copy.
std::atomic<std::thread::id> gHostThread{};
std::atomic<std::uint64_t> gRuns{0};
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t tCheckedEpoch = 0;
void (*gThreadCheckHook)() = nullptr;

[[gnu::noinline]] void CheckThreadFully(const char* service);

inline void CheckThreadFast(const char* service) {
  if (tCheckedEpoch == Epoch()) [[likely]]
    return;
  CheckThreadFully(service);
}

// The run time, with the thread already checked.
Millis NowChecked() {
  const State& g = HostState();
  if (!g.options.realTime) return g.virtualNow;
  return static_cast<Millis>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g.realStart).count());
}

void Halt(RunStatus status, std::string text) {
  State& g = HostState();
  if (g.halt != RunStatus::Ok) return;
  g.halt = status;
  g.lastError = std::move(text);
}

// Tick instants: k*R ms of run time, or floor(k * 54.925) for the original
// 55 ms tick; every instant at resolutions 0 and 1. The first tick instant at
// or after `target`.
//
// The 55 ms tick in 64 bits, with a constant divisor, up to run times of
// some 580,000 years; beyond them in 128 bits.
constexpr Millis kTick55Num = 54925;
constexpr Millis kTick55Den = 1000;
constexpr Millis kTick55Exact = (~Millis{0} - 2 * kTick55Num) / kTick55Den;

[[gnu::noinline, gnu::cold]] Millis Tick55Wide(Millis target) {
  using U = unsigned __int128;
  const U k = (U{target} * kTick55Den + kTick55Num - 1) / kTick55Num;
  const U t = k * kTick55Num / kTick55Den;
  return t > U{~Millis{0}} ? ~Millis{0} : static_cast<Millis>(t);
}

Millis TickAtOrAfter(Millis target, unsigned resolution) {
  if (resolution <= 1) return target;
  if (resolution == 55) {
    if (target > kTick55Exact) [[unlikely]]
      return Tick55Wide(target);
    const Millis k = (target * kTick55Den + kTick55Num - 1) / kTick55Num;
    return k * kTick55Num / kTick55Den;
  }
  const Millis k = target / resolution + (target % resolution != 0);
  return k > ~Millis{0} / resolution ? ~Millis{0} : k * resolution;
}

// The first tick instant after `t`: the host's minimum interval. Resolution
// 0 has none.
Millis TickAfter(Millis t) {
  const unsigned r = HostState().options.resolution;
  return r == 0 ? t : TickAtOrAfter(t + 1, r);
}

// When a timer fires again after firing at `now`: its interval on, on the
// tick grid; at interval 0, the next tick.
Millis NextRepeat(Millis now, WORD interval) {
  if (interval == 0) return TickAfter(now);
  return TickAtOrAfter(now + interval, HostState().options.resolution);
}

// When a timer armed at `now` first fires. Its interval on, on the tick grid,
// with no minimum added; interval 0 armed by a timer callback continues that
// callback's burst at once, unless the burst is spent, when it waits for the
// tick after the burst's start.
Millis FirstFire(Millis now, WORD interval, bool& continuesBurst) {
  const State& g = HostState();
  continuesBurst = false;
  switch (g.burst.DueOfArm(interval, g.callbackLevel != kNoCallback, g.callbackDelivered)) {
    case BurstDue::InBurst:
      continuesBurst = true;
      return now;
    case BurstDue::AfterTick:
      return std::max(now, TickAfter(g.burst.StartMs()));
    case BurstDue::Interval:
      break;
  }
  return TickAtOrAfter(now + interval, g.options.resolution);
}

// Marks a procedure call in progress as sent or dispatched from the loop.
class CallScope {
 public:
  explicit CallScope(bool sent) : outerSent_(HostState().innermostSent) {
    State& g = HostState();
    g.innermostSent = sent;
    ++g.callLevel;
  }
  ~CallScope() {
    State& g = HostState();
    --g.callLevel;
    g.innermostSent = outerSent_;
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  bool outerSent_;
};

Window* FindWindow(HWND hwnd) {
  const State& g = HostState();
  return hwnd < g.windows.size() ? g.windows[hwnd].get() : nullptr;
}

[[gnu::noinline]] void FreeDestroyedWindow(Window* w) { delete w; }

// A call of a window's procedure: the window outlives it even when the
// procedure destroys it.
class ProcCall {
 public:
  ProcCall(Window& w, bool sent) : call_(sent), window_(w) { ++w.calls; }
  ~ProcCall() {
    if (--window_.calls == 0 && window_.destroyed) [[unlikely]]
      FreeDestroyedWindow(&window_);
  }
  ProcCall(const ProcCall&) = delete;
  ProcCall& operator=(const ProcCall&) = delete;

 private:
  CallScope call_;
  Window& window_;
};

// A timer callback in progress. One that does not continue a burst starts
// one at `now`; a callback nested in another (from a loop run inside it)
// keeps the outer one's burst aside meanwhile.
class CallbackScope {
 public:
  CallbackScope(Millis now, bool continuesBurst) : call_(false) {
    State& g = HostState();
    outerLevel_ = g.callbackLevel;
    outerDelivered_ = g.callbackDelivered;
    if (!continuesBurst) {
      if (outerLevel_ != kNoCallback) [[unlikely]] {
        g.outerBursts.push_back(std::move(g.burst));
        g.burst = Burst{};
        nested_ = true;
      }
      g.burst.Begin(now);
    }
    g.callbackLevel = g.callLevel;
    g.callbackDelivered = false;
  }
  ~CallbackScope() {
    State& g = HostState();
    g.burst.CallbackEnded(g.callbackDelivered);
    g.callbackLevel = outerLevel_;
    g.callbackDelivered = outerDelivered_;
    if (nested_) [[unlikely]] {
      g.burst = std::move(g.outerBursts.back());
      g.outerBursts.pop_back();
    }
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  CallScope call_;
  unsigned outerLevel_;
  bool outerDelivered_;
  bool nested_ = false;
};

// A message the innermost timer callback hands over itself (not one that a
// procedure it called sends on): part of its burst's record.
[[gnu::noinline]] void NoteDelivery(const BurstDelivery& d) {
  State& g = HostState();
  g.callbackDelivered = true;
  g.burst.Note(d);
}

class DepthScope {
 public:
  DepthScope() { ++HostState().depth; }
  ~DepthScope() { --HostState().depth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};

WORD NewTimerId() {
  State& g = HostState();
  for (;;) {
    const WORD id = g.nextTimerId;
    g.nextTimerId = id == 0xFFFF ? WORD{1} : static_cast<WORD>(id + 1);
    if (g.timers.Find(id) == kNoTimer) return id;
  }
}

enum class Due { Nothing, Action, Message, Timer };

Due NextDue(Millis now, std::uint32_t& timerSlot) {
  State& g = HostState();
  if (!g.actions.empty() && g.actions.begin()->first.first <= now) return Due::Action;
  if (!g.posted.empty()) return Due::Message;
  // The earliest due; of those due together, the oldest.
  timerSlot = kNoTimer;
  for (std::uint32_t i = g.timers.Oldest(); i != kNoTimer; i = g.timers.At(i).newer) {
    const Timer& t = g.timers.At(i);
    if (t.nextFire <= now &&
        (timerSlot == kNoTimer || t.nextFire < g.timers.At(timerSlot).nextFire))
      timerSlot = i;
  }
  return timerSlot != kNoTimer ? Due::Timer : Due::Nothing;
}

[[gnu::noinline, gnu::cold]] void SpyTimerCallback(TIMERPROC proc, WORD id) {
  auto spy = HostState().spy.timerCallback;  // a copy: the spy may replace itself
  spy(proc, id);
}

[[gnu::noinline, gnu::cold]] void HaltStalled(Millis now) {
  Halt(RunStatus::Stalled,
       "virtual time cannot advance: " + std::to_string(kMaxDispatchesPerInstant) +
           " dispatches at run time " + std::to_string(now) +
           " ms (a timer of interval 0 at resolution 0 re-arms at the same instant forever)");
}

// One dispatch of whatever is due now; false when nothing is.
bool DispatchOne() {
  State& g = HostState();
  const Millis now = NowChecked();
  std::uint32_t ti = kNoTimer;
  const Due due = NextDue(now, ti);
  if (due == Due::Nothing) return false;

  if (!g.options.realTime) {
    if (now != g.instant) {
      g.instant = now;
      g.dispatchesAtInstant = 0;
    }
    if (++g.dispatchesAtInstant > kMaxDispatchesPerInstant) [[unlikely]] {
      HaltStalled(now);
      return true;
    }
  }

  switch (due) {
    case Due::Action: {
      auto node = g.actions.extract(g.actions.begin());
      CallScope scope(false);
      node.mapped()();
      break;
    }
    case Due::Message: {
      const Posted m = g.posted.front();
      g.posted.pop_front();
      if (Window* w = FindWindow(m.hwnd)) {
        ProcCall call(*w, false);
        w->proc(m.hwnd, m.message, m.wParam, m.lParam);
      }
      break;
    }
    case Due::Timer: {
      Timer& t = g.timers.At(ti);
      // Re-armed before the call, so a callback that kills it leaves none.
      const bool continuesBurst = t.continuesBurst;
      t.continuesBurst = false;
      t.nextFire = NextRepeat(now, t.interval);
      const WORD id = t.id;
      const TIMERPROC proc = t.proc;
      if (g.spy.timerCallback) [[unlikely]]
        SpyTimerCallback(proc, id);
      const DWORD dwNow = static_cast<DWORD>(g.options.startTick + now);
      CallbackScope scope(now, continuesBurst);
      if (!g.options.strictTimerCallbacks) {
        proc(0, WM_TIMER, static_cast<INT16>(id), dwNow);
        break;
      }
      const WORD result = proc(0, WM_TIMER, static_cast<INT16>(id), dwNow - kStaleTimerTime);
      if (result != 1)
        Halt(RunStatus::Stopped, "timer callback " + std::to_string(id) + " returned " +
                                     std::to_string(result) + " at run time " +
                                     std::to_string(now) + " ms, not 1");
      break;
    }
    case Due::Nothing:
      break;
  }
  return true;
}

RunStatus Loop(Millis until, bool pendingOnly) {
  State& g = HostState();
  if (g.halt != RunStatus::Ok) return g.halt;
  if (g.depth >= kMaxLoopDepth) {
    Halt(RunStatus::TooDeep, "message loops nested deeper than " + std::to_string(kMaxLoopDepth));
    return g.halt;
  }
  DepthScope depth;
  for (;;) {
    if (g.halt != RunStatus::Ok) return g.halt;
    // A procedure that was busy past the deadline has moved the clock on:
    // whatever has fallen due since then belongs to a later loop, so this
    // one ends, even though work is due now.
    if (NowChecked() > until) return RunStatus::Ok;
    if (DispatchOne()) continue;
    const Millis now = NowChecked();
    if (pendingOnly || now >= until) return RunStatus::Ok;
    Millis next = until;
    if (!g.actions.empty()) next = std::min(next, g.actions.begin()->first.first);
    for (std::uint32_t i = g.timers.Oldest(); i != kNoTimer; i = g.timers.At(i).newer)
      next = std::min(next, g.timers.At(i).nextFire);
    if (next <= now) continue;
    if (g.options.realTime) {
      // In steps of at most an hour, so that a far deadline cannot overflow.
      const Millis wake = std::min<Millis>(next, now + 3'600'000);
      std::this_thread::sleep_until(g.realStart +
                                    std::chrono::milliseconds(static_cast<std::int64_t>(wake)));
    } else {
      g.virtualNow = next;
    }
  }
}

}  // namespace

// --- Run control --------------------------------------------------------------

void Reset(const Options& options) {
  // The thread first, then the epoch: a thread that read the old epoch
  // before it saw itself as the host's checks again on its next call.
  gHostThread.store(std::this_thread::get_id());
  detail::gEpoch.fetch_add(1, std::memory_order_acq_rel);
  gRuns.fetch_add(1, std::memory_order_relaxed);
  State& g = HostState();
  if (g.depth != 0) {
    std::fprintf(stderr, "korvan host: Reset() called inside a message loop\n");
    std::abort();
  }
  // The tables by handle keep their storage from run to run: made afresh,
  // they cost a run that loads a module once more than the load itself.
  TimerTable timers = std::move(g.timers);
  timers.Clear();
  std::vector<std::unique_ptr<Window>> windows = std::move(g.windows);
  for (std::size_t h = 0, left = g.windowCount; left != 0 && h < windows.size(); ++h) {
    if (windows[h]) {
      windows[h].reset();
      --left;
    }
  }
  g = State{};
  g.timers = std::move(timers);
  g.windows = std::move(windows);
  g.options = options;
  if (g.options.realTime && g.options.resolution == 0) {
    g.options.resolution = 1;
    g.lastError = "resolution 0 (ideal timing) exists in virtual time only; real time uses 1 ms";
    std::fprintf(stderr, "korvan host: %s\n", g.lastError.c_str());
  }
  g.realStart = Clock::now();
  detail::ResetHeapRun(g.options.moveEveryCall);
}

const Options& GetOptions() {
  detail::CheckThread("GetOptions");
  return HostState().options;
}

void SetFailAllocAfter(long n) {
  detail::CheckThread("SetFailAllocAfter");
  HostState().options.failAllocAfter = n;
}

void SetTimerFailSpan(Millis from, Millis until) {
  detail::CheckThread("SetTimerFailSpan");
  HostState().options.setTimerFailFrom = from;
  HostState().options.setTimerFailUntil = until;
}

void SetMaxTimers(unsigned n) {
  detail::CheckThread("SetMaxTimers");
  HostState().options.maxTimers = n;
}

void SetMoveEveryCall(bool on) {
  detail::CheckThread("SetMoveEveryCall");
  HostState().options.moveEveryCall = on;
  detail::SetHeapsMoveEveryCall(on);
}

Millis Now() {
  CheckThreadFast("Now");
  return NowChecked();
}

std::uint64_t CheckedEpoch(const char* service) {
  CheckThreadFast(service);
  return tCheckedEpoch;
}

std::uint64_t RunCount() {
  detail::CheckThread("RunCount");
  return gRuns.load(std::memory_order_relaxed);
}

// --- Windows -------------------------------------------------------------------

HWND CreateWindow(WindowProc proc) {
  detail::CheckThread("CreateWindow");
  State& g = HostState();
  if (!proc) {
    g.lastError = "CreateWindow: no window procedure";
    return 0;
  }
  if (g.windowCount >= 0xFFFF) {
    g.lastError = "CreateWindow: no window handles left";
    return 0;
  }
  if (g.windows.empty()) g.windows.resize(0x10000);
  HWND h;
  do {
    h = g.nextWindow;
    g.nextWindow = h == 0xFFFF ? HWND{1} : static_cast<HWND>(h + 1);
  } while (g.windows[h]);
  g.windows[h] = std::make_unique<Window>();
  g.windows[h]->proc = std::move(proc);
  ++g.windowCount;
  return h;
}

BOOL DestroyWindow(HWND hwnd) {
  detail::CheckThread("DestroyWindow");
  State& g = HostState();
  if (FindWindow(hwnd) == nullptr) return FALSE;
  std::unique_ptr<Window>& slot = g.windows[hwnd];
  if (slot->calls != 0) {
    // Its procedure is running: the last of its calls to return frees it.
    slot->destroyed = true;
    static_cast<void>(slot.release());
  } else {
    slot.reset();
  }
  --g.windowCount;
  std::erase_if(g.posted, [hwnd](const Posted& m) { return m.hwnd == hwnd; });
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  detail::CheckThread("IsWindow");
  return FindWindow(hwnd) != nullptr ? TRUE : FALSE;
}

BOOL InSendMessage() {
  detail::CheckThread("InSendMessage");
  return HostState().innermostSent ? TRUE : FALSE;
}

// --- Message loop ----------------------------------------------------------------

RunStatus RunUntil(Millis until) {
  detail::CheckThread("RunUntil");
  return Loop(until, false);
}

RunStatus RunFor(Millis duration) {
  detail::CheckThread("RunFor");
  return Loop(Now() + duration, false);
}

RunStatus RunPending() {
  detail::CheckThread("RunPending");
  return Loop(Now(), true);
}

void Stop() {
  detail::CheckThread("Stop");
  Halt(RunStatus::Stopped, "the run was stopped by Stop()");
}

std::string LastError() {
  detail::CheckThread("LastError");
  return HostState().lastError;
}

unsigned LoopDepth() {
  detail::CheckThread("LoopDepth");
  return HostState().depth;
}

void Busy(Millis ms) {
  detail::CheckThread("Busy");
  State& g = HostState();
  if (g.options.realTime) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else {
    g.virtualNow += ms;
  }
}

void At(Millis t, std::function<void()> action) {
  detail::CheckThread("At");
  State& g = HostState();
  if (!action) return;
  g.actions.emplace(std::make_pair(t, ++g.actionSeq), std::move(action));
}

// --- Observation -------------------------------------------------------------------

std::vector<TimerInfo> Timers() {
  detail::CheckThread("Timers");
  std::vector<TimerInfo> out;
  const TimerTable& timers = HostState().timers;
  for (std::uint32_t i = timers.Oldest(); i != kNoTimer; i = timers.At(i).newer) {
    const Timer& t = timers.At(i);
    out.push_back({t.id, t.interval, t.armedAt, t.nextFire, t.proc});
  }
  return out;
}

void SetSpy(Spy spy) {
  detail::CheckThread("SetSpy");
  HostState().spy = std::move(spy);
}

// --- Host internals ------------------------------------------------------------------

namespace detail {

void CheckThread(const char* service) { CheckThreadFast(service); }

}  // namespace detail

namespace {

void CheckThreadFully(const char* service) {
  // Read before the thread, so that a Reset() between the two makes the next
  // call check again.
  const std::uint64_t epoch = Epoch();
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id host = gHostThread.load();
  if (host == self ||
      (host == std::thread::id{} && gHostThread.compare_exchange_strong(host, self))) {
    if (gThreadCheckHook != nullptr) [[unlikely]]
      gThreadCheckHook();
    tCheckedEpoch = epoch;
    return;
  }
  std::fprintf(stderr,
               "korvan host: %s called on a thread that is not the host's (the one that last "
               "called Reset()); the platform is single-threaded\n",
               service);
  std::abort();
}

}  // namespace

namespace detail {

std::atomic<std::uint64_t> gEpoch{1};

void NewEpoch() { gEpoch.fetch_add(1, std::memory_order_acq_rel); }

void SetThreadCheckHook(void (*hook)()) { gThreadCheckHook = hook; }

void SetLastError(std::string text) { HostState().lastError = std::move(text); }

long FailAllocAfter() { return HostState().options.failAllocAfter; }

bool MoveEveryCall() { return HostState().options.moveEveryCall; }

void KillTimersIn(const void* lo, const void* hi) {
  CheckThread("KillTimersIn");
  const auto a = reinterpret_cast<std::uintptr_t>(lo);
  const auto b = reinterpret_cast<std::uintptr_t>(hi);
  TimerTable& timers = HostState().timers;
  for (std::uint32_t i = timers.Oldest(); i != kNoTimer;) {
    const std::uint32_t next = timers.At(i).newer;
    const auto p = reinterpret_cast<std::uintptr_t>(timers.At(i).proc);
    if (p >= a && p < b) timers.Remove(i);
    i = next;
  }
}

}  // namespace detail

}  // namespace korvan::host

// --- The USER services ---------------------------------------------------------------

namespace korvan {

using host::HostState;

DWORD GetCurrentTime() {
  host::CheckThreadFast("GetCurrentTime");
  return static_cast<DWORD>(HostState().options.startTick + host::NowChecked());
}

namespace host {
namespace {

// Out of the services' way: what only tests and refusals need.
[[gnu::noinline, gnu::cold]] void SpySetTimer(WORD wElapse, WORD result) {
  auto spy = HostState().spy.setTimer;  // a copy: the spy may replace itself
  spy(wElapse, result);
}

[[gnu::noinline, gnu::cold]] void SpyKillTimer(WORD wIDEvent) {
  auto spy = HostState().spy.killTimer;
  spy(wIDEvent);
}

[[gnu::noinline, gnu::cold]] void RefuseTimerWithWindow() {
  HostState().lastError = "SetTimer: only timers without a window and with a callback exist here";
}

}  // namespace
}  // namespace host

WORD SetTimer(HWND hwnd, WORD /*nIDEvent*/, WORD wElapse, TIMERPROC lpTimerFunc) {
  host::CheckThreadFast("SetTimer");
  host::State& g = HostState();
  const host::Millis now = host::NowChecked();
  WORD result = 0;
  if (hwnd != 0 || lpTimerFunc == nullptr) [[unlikely]] {
    host::RefuseTimerWithWindow();
  } else if (now >= g.options.setTimerFailFrom && now < g.options.setTimerFailUntil) {
    // injected failure
  } else if (g.timers.Size() >= g.options.maxTimers || g.timers.Size() >= 0xFFFF) {
    // no timer left
  } else {
    result = host::NewTimerId();
    bool continuesBurst;
    const host::Millis first = host::FirstFire(now, wElapse, continuesBurst);
    g.timers.Add({result, wElapse, now, first, lpTimerFunc, 0, 0, continuesBurst});
  }
  if (g.spy.setTimer) [[unlikely]]
    host::SpySetTimer(wElapse, result);
  return result;
}

BOOL KillTimer(HWND hwnd, WORD wIDEvent) {
  host::CheckThreadFast("KillTimer");
  host::State& g = HostState();
  if (g.spy.killTimer) [[unlikely]]
    host::SpyKillTimer(wIDEvent);
  if (hwnd != 0) return FALSE;
  const std::uint32_t slot = g.timers.Find(wIDEvent);
  if (slot == host::kNoTimer) return FALSE;
  g.timers.Remove(slot);
  return TRUE;
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  host::CheckThreadFast("PostMessage");
  host::State& g = HostState();
  if (g.callLevel == g.callbackLevel) host::NoteDelivery({hwnd, message, wParam, lParam, false});
  if (host::FindWindow(hwnd) == nullptr) return FALSE;
  if (g.posted.size() >= host::kMaxPosted) {
    g.lastError = "PostMessage: the message queue is full";
    std::fprintf(stderr, "korvan host: %s\n", g.lastError.c_str());
    return FALSE;
  }
  g.posted.push_back({hwnd, message, wParam, lParam});
  return TRUE;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  host::CheckThreadFast("SendMessage");
  host::State& g = HostState();
  if (g.callLevel == g.callbackLevel) host::NoteDelivery({hwnd, message, wParam, lParam, true});
  host::Window* w = host::FindWindow(hwnd);
  if (w == nullptr) return 0;
  host::ProcCall call(*w, true);
  return w->proc(hwnd, message, wParam, lParam);
}

}  // namespace korvan
