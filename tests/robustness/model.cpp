/*
 * Works out, event by event, what a queue of repeating schedules served by one timer should do on
 * a simulated millisecond clock. Start() must run first, as it sets the clock, configuration and
 * log; Apply() then carries out one script operation at a time. RunUntil() hands out posted
 * messages, runs timer callbacks and moves the clock. A callback goes through TimerFunc(), which
 * re-queues the head, delivers it and arms the timer again. A sent delivery can react by
 * scheduling, deleting or running a nested loop, so most of this code can be re-entered while a
 * callback is in progress.
 */
#include "tests/robustness/model.h"

#include <algorithm>

namespace korvan::robust {

void Model::Start(const Config& c, std::uint64_t start, Log* l) {
  // Entries and posted slots are written before they are read; only the
  // scalars need resetting.
  issued = 0;
  queueLen = 0;
  haveTimer = false;
  inUse = false;
  timerInterval = 0;
  timerArmedAt = 0;
  timerNext = 0;
  timerContinues = false;
  callbackDepth = 0;
  callbackDelivered = false;
  burstBegun = false;
  burstStart = 0;
  burstSpent = false;
  burstBase = 0;
  burstLen = 0;
  postedHead = 0;
  postedLen = 0;
  windows = {};
  allocFails = false;
  timerFailFrom = 0;
  timerFailUntil = 0;
  lastSetTimerFailed = false;
  lastDeleted = -1;
  allocLimit = -1;
  runaway = false;
  cfg = c;
  now = start;
  log = l;
  // Slots from c.windows upwards start dead, so a delivery to one is counted as lost.
  for (int i = 0; i < kMaxWindows; ++i) windows[static_cast<std::size_t>(i)].alive = i < c.windows;
}

// The first tick instant at or after t.
std::uint64_t Model::OnGrid(std::uint64_t t) const {
  const unsigned r = cfg.resolution;
  if (r <= 1) return t;
  if (r == 55) {
    // The original timer tick: instant k lies at floor(k * 54.925) ms.
    const std::uint64_t k = (t * 1000 + 54925 - 1) / 54925;
    // Rounding down cannot fall below t, because k * 54925 is at least t * 1000. For t = 65535, k
    // is 1194 and the result is 65580.
    return k * 54925 / 1000;
  }
  // Rounds up to a multiple of r: with r = 10, 21 becomes 30 and 30 stays 30.
  return (t + r - 1) / r * r;
}

// The first tick instant after t; at resolution 0 there is no minimum.
std::uint64_t Model::TickAfter(std::uint64_t t) const {
  return cfg.resolution == 0 ? t : OnGrid(t + 1);
}

// Counts from the moment the callback ran, not from when it was due, so lateness carries over into
// the next period.
std::uint64_t Model::FireTime(std::uint64_t firedAt, std::uint16_t interval) const {
  return interval == 0 ? TickAfter(firedAt) : OnGrid(firedAt + interval);
}

std::uint64_t Model::FirstFireTime(std::uint64_t armedAt, std::uint16_t interval,
                                   bool& continues) const {
  continues = false;
  if (interval != 0) return OnGrid(armedAt + interval);
  if (callbackDepth == 0) {
    // A client's 0 on the grid, held to the last burst's tick: spent, it
    // waits for the tick; not spent, it goes on with the burst until then.
    const std::uint64_t at = OnGrid(armedAt);
    if (burstSpent) return std::max(at, TickAfter(burstStart));
    continues = burstBegun && at < TickAfter(burstStart);
    return at;
  }
  // A zero interval set inside a callback that has delivered fires again in the same millisecond,
  // as part of the same burst, until the burst is spent.
  if (callbackDelivered && !burstSpent) {
    continues = true;
    return armedAt;
  }
  // The maximum matters when a busy procedure has already carried the clock past that tick.
  return std::max(armedAt, TickAfter(burstStart));
}

// A burst is spent once a delivery repeats one it has already made, compared by window, kind and
// message. A single schedule with delay 0 at resolution 1 shows it: the first callback at 0 ms
// records the delivery and fires again at once, the second finds it recorded and spends the burst,
// and the next callback waits for 1 ms. That makes two deliveries per tick.
void Model::NoteDelivery(const ModelDelivery& d) {
  callbackDelivered = true;
  if (burstSpent) return;
  for (int i = burstBase; i < burstLen; ++i) {
    const ModelDelivery& e = burstDelivered[static_cast<std::size_t>(i)];
    if (e.window == d.window && e.sent == d.sent && e.msg.message == d.msg.message &&
        e.msg.wParam == d.msg.wParam && e.msg.lParam == d.msg.lParam) {
      burstSpent = true;
      return;
    }
  }
  if (burstLen == static_cast<int>(burstDelivered.size())) {
    burstSpent = true;  // more distinct deliveries than schedules: never reached
    return;
  }
  burstDelivered[static_cast<std::size_t>(burstLen++)] = d;
}

// A deleted schedule keeps its slot in entries, so membership is decided by the queue alone.
bool Model::Queued(std::uint32_t serial) const {
  for (int i = 0; i < queueLen; ++i)
    if (queue[static_cast<std::size_t>(i)] == serial) return true;
  return false;
}

// Behind every member whose remaining time is <= the new delay; the members'
// remaining times and the new start all use one reading of the clock.
void Model::AddEntry(std::uint32_t serial) {
  ModelEntry& e = entries[serial];
  const std::uint32_t tick = Tick();
  e.dwStart = tick;
  int pos = 0;
  for (; pos < queueLen; ++pos) {
    const ModelEntry& m = entries[queue[static_cast<std::size_t>(pos)]];
    // Unsigned subtraction stays right across the wrap: a start of 0xFFFFFFF8 and a tick of 3 give
    // 11.
    const std::uint32_t elapsed = tick - m.dwStart;
    const std::uint32_t remaining = elapsed > m.wDelay ? 0u : m.wDelay - elapsed;
    // The strict comparison puts a tie behind its equals: with 3 and 7 ms remaining, a new delay
    // of 3 goes between them.
    if (e.wDelay < remaining) break;
  }
  for (int i = queueLen; i > pos; --i)
    queue[static_cast<std::size_t>(i)] = queue[static_cast<std::size_t>(i - 1)];
  queue[static_cast<std::size_t>(pos)] = static_cast<std::uint16_t>(serial);
  ++queueLen;
}

void Model::RemoveEntry(std::uint32_t serial) {
  int pos = 0;
  while (pos < queueLen && queue[static_cast<std::size_t>(pos)] != serial) ++pos;
  if (pos == queueLen) return;
  for (int i = pos; i + 1 < queueLen; ++i)
    queue[static_cast<std::size_t>(i)] = queue[static_cast<std::size_t>(i + 1)];
  --queueLen;
}

void Model::SetQueueTimer() {
  if (haveTimer) {
    Event k{};
    k.kind = EvKind::KillTimer;
    k.t = now;
    k.ok = true;
    Emit(k);
    haveTimer = false;
  }
  if (queueLen == 0) return;
  const ModelEntry& head = entries[queue[0]];
  std::uint32_t elapsed = Tick() - head.dwStart;
  // An overdue head gets interval 0 instead of wrapping to a huge one: for a delay of 10, 4 ms
  // elapsed leaves 6 and 25 ms leaves 0.
  if (elapsed > 0xFFFFu || elapsed > head.wDelay) elapsed = head.wDelay;
  const auto interval = static_cast<std::uint16_t>(head.wDelay - elapsed);
  // The failing period includes its start and excludes its end, so the equal bounds set by Start()
  // mean no failure.
  const bool fail = now >= timerFailFrom && now < timerFailUntil;
  Event s{};
  s.kind = EvKind::SetTimer;
  s.t = now;
  s.value = interval;
  s.ok = !fail;
  Emit(s);
  lastSetTimerFailed = fail;
  if (fail) ++stats.failedSetTimer;
  // The old timer is already gone here, so after a failure no callback comes until a later call
  // manages to arm one.
  if (fail) return;
  haveTimer = true;
  timerInterval = interval;
  timerArmedAt = now;
  timerNext = FirstFireTime(now, interval, timerContinues);
}

// inUse keeps deliveries from nesting: a callback that arrives during one skips the queue and just
// re-arms the timer. An empty queue or a head that is not yet due also delivers nothing.
void Model::TimerFunc() {
  if (inUse) ++stats.skippedCallbacks;
  if (!inUse) {
    inUse = true;
    if (queueLen == 0) ++stats.emptyCallbacks;
    if (queueLen > 0) {
      const std::uint32_t serial = queue[0];
      const ModelEntry& e = entries[serial];
      if (Tick() - e.dwStart < e.wDelay) ++stats.idleCallbacks;
      if (Tick() - e.dwStart >= e.wDelay) {
        // With the timer killed before the delivery, a nested loop in the procedure gets no
        // callback unless the procedure schedules something, which arms a new one.
        if (haveTimer) {
          Event k{};
          k.kind = EvKind::KillTimer;
          k.t = now;
          k.ok = true;
          Emit(k);
          haveTimer = false;
        }
        // Re-queued before delivery, so the next period starts before the procedure runs, and the
        // procedure can delete the very schedule it is receiving.
        RemoveEntry(serial);
        AddEntry(serial);
        Deliver(serial);
      }
    }
    inUse = false;
  }
  SetQueueTimer();
}

void Model::Deliver(std::uint32_t serial) {
  const ModelEntry& e = entries[serial];
  // Noted before the window is checked, so a refused delivery counts towards the burst as well.
  NoteDelivery({e.window, e.msg, (e.wFlags & 1) == 0});
  const bool alive = e.window < kMaxWindows && windows[e.window].alive;
  if (!alive) {
    ++stats.lostDeliveries;
    return;  // the platform refuses; the entry stays queued
  }
  if (e.wFlags & 1) {
    // When the ring is full the message is dropped, but the schedule stays queued for its next
    // period.
    if (postedLen == kModelPosted) return;
    // The slot holds the window and message, not the serial, so deleting the schedule later does
    // not withdraw what was already posted.
    posted[static_cast<std::size_t>((postedHead + postedLen) % kModelPosted)] = {e.window, e.msg};
    ++postedLen;
    return;
  }
  Event d{};
  d.kind = EvKind::Deliver;
  d.t = now;
  d.window = e.window;
  d.message = e.msg.message;
  d.wParam = e.msg.wParam;
  d.lParam = e.msg.lParam;
  d.sent = true;
  d.inScheduled = inUse;
  Emit(d);
  React(e.window, serial);
}

void Model::React(int slot, std::uint32_t self) {
  ModelWindow& w = windows[static_cast<std::size_t>(slot)];
  if (w.shots == 0 || w.reaction.kind == ReactKind::None) return;
  // A negative count never runs out. A positive one is reduced before reacting, so a nested
  // delivery to the same window sees the lower count.
  if (w.shots > 0) --w.shots;
  const Reaction r = w.reaction;
  Event ret{};
  ret.kind = EvKind::Return;
  switch (r.kind) {
    case ReactKind::Delete:
      ret.ret = RetKind::Delete;
      ret.value = Delete(Resolve(r.target, issued, static_cast<long>(self), lastDeleted)) ? 1 : 0;
      ret.t = now;
      Emit(ret);
      break;
    case ReactKind::Schedule:
    case ReactKind::ScheduleLoop:
      ret.ret = RetKind::Schedule;
      ret.value = Schedule(r.sched, AllocOk()) >= 0 ? 1 : 0;
      ret.t = now;
      // Logged before the nested loop runs, so the result precedes the events of that loop.
      Emit(ret);
      if (r.kind == ReactKind::ScheduleLoop) RunFor(r.ms);
      break;
    case ReactKind::Query:
      ret.ret = RetKind::Query;
      ret.value = inUse ? 1 : 0;
      ret.t = now;
      Emit(ret);
      break;
    case ReactKind::Loop:
      RunFor(r.ms);
      break;
    case ReactKind::Busy:
      Busy(r.ms);
      break;
    case ReactKind::None:
      break;
  }
}

// Posted messages go before a due timer, and the clock moves when neither is left. Work due
// exactly at the deadline is still done. Exceeding the dispatch budget sets runaway, which also
// ends the enclosing loops and lasts until Start().
void Model::RunUntil(std::uint64_t until) {
  for (std::uint64_t n = 0;; ++n) {
    if (runaway || n > dispatchBudget) {
      runaway = true;
      return;
    }
    // Past the deadline (a procedure was busy across it): nothing more.
    if (now > until) return;
    if (postedLen > 0) {
      const ModelPosted p = posted[static_cast<std::size_t>(postedHead)];
      postedHead = (postedHead + 1) % kModelPosted;
      --postedLen;
      Event d{};
      d.kind = EvKind::Deliver;
      d.t = now;
      d.window = p.window;
      d.message = p.msg.message;
      d.wParam = p.msg.wParam;
      d.lParam = p.msg.lParam;
      d.sent = false;
      d.inScheduled = inUse;
      Emit(d);
      // Unlike a sent delivery, a posted one triggers no reaction.
      continue;
    }
    if (haveTimer && timerNext <= now) {
      timerNext = FireTime(now, timerInterval);
      const bool continues = timerContinues && now < TickAfter(burstStart);
      timerContinues = false;
      Event c{};
      c.kind = EvKind::Callback;
      c.t = now;
      Emit(c);
      // A callback that starts a burst inside another keeps the outer
      // burst's record aside until it returns.
      const bool outerDelivered = callbackDelivered;
      const bool nested = !continues && callbackDepth > 0;
      const std::uint64_t outerStart = burstStart;
      const bool outerSpent = burstSpent;
      const int outerBase = burstBase;
      const int outerLen = burstLen;
      if (!continues) {
        burstBegun = true;
        burstStart = now;
        burstSpent = false;
        burstBase = nested ? outerLen : 0;  // the outer record stays below
        burstLen = burstBase;
      }
      ++callbackDepth;
      callbackDelivered = false;
      TimerFunc();
      --callbackDepth;
      if (!callbackDelivered) burstSpent = true;  // nested or not, for every callback after it
      callbackDelivered = outerDelivered;
      // A callback that continued the outer burst skips this, so what it recorded remains part of
      // that burst.
      if (nested) {
        burstStart = outerStart;
        burstSpent = outerSpent;
        burstBase = outerBase;
        burstLen = outerLen;
      }
      continue;
    }
    if (now >= until) return;
    std::uint64_t next = until;
    if (haveTimer) next = std::min(next, timerNext);
    // Both candidates lie after now at this point, so the clock moves forward.
    now = next;
  }
}

long Model::Schedule(const ScheduleArgs& a, bool allocOk) {
  // A refused call uses up no serial, so serials stay consecutive.
  if (!allocOk || issued >= static_cast<std::uint32_t>(kModelEntries)) {
    ++stats.failedSchedule;
    return -1;
  }
  const std::uint32_t serial = issued++;
  ModelEntry& e = entries[serial];
  // Just the low byte is kept: 0x0100 becomes 0 and sends, 0x01FF becomes 0xFF and posts.
  e.wFlags = static_cast<std::uint16_t>(a.flags & 0xFFu);
  e.wDelay = a.delay;
  e.window = a.window;
  e.msg = MessageFor(serial, a.salt);
  // Needs the delay filled in to find the place; the timer follows because the new entry may now
  // be the head.
  AddEntry(serial);
  SetQueueTimer();
  return static_cast<long>(serial);
}

// Leaves the timer alone even when the head goes; the next callback finds an empty queue or a head
// not yet due and sorts it out in SetQueueTimer().
bool Model::Delete(const Resolved& r) {
  if (!r.isSerial || !Queued(r.serial)) return false;
  RemoveEntry(r.serial);
  lastDeleted = static_cast<long>(r.serial);
  return true;
}

bool Model::Destroy(int slot) {
  if (slot >= kMaxWindows || !windows[static_cast<std::size_t>(slot)].alive) return false;
  windows[static_cast<std::size_t>(slot)].alive = false;
  // Closes the gaps in place and keeps the order; kept never passes i, so no unread message is
  // overwritten. Schedules for the window stay queued.
  int kept = 0;
  for (int i = 0; i < postedLen; ++i) {
    const ModelPosted p = posted[static_cast<std::size_t>((postedHead + i) % kModelPosted)];
    if (p.window != slot)
      posted[static_cast<std::size_t>((postedHead + kept++) % kModelPosted)] = p;
  }
  postedLen = kept;
  return true;
}

void Model::Arm(int slot, const Reaction& r, std::int16_t shots) {
  if (slot >= kMaxWindows) return;
  windows[static_cast<std::size_t>(slot)].reaction = r;
  windows[static_cast<std::size_t>(slot)].shots = shots;
}

// Operations with a result log it as 1 or 0, after any timer events they cause; the others add no
// Return event of their own.
void Model::Apply(const Op& op) {
  Event ret{};
  ret.kind = EvKind::Return;
  switch (op.kind) {
    case OpKind::Schedule:
      ret.ret = RetKind::Schedule;
      ret.value = Schedule(op.sched, AllocOk()) >= 0 ? 1 : 0;
      ret.t = now;
      Emit(ret);
      break;
    case OpKind::Delete:
      ret.ret = RetKind::Delete;
      // No delivery is being received here, so -1 stands in place of the receiving schedule.
      ret.value = Delete(Resolve(op.target, issued, -1, lastDeleted)) ? 1 : 0;
      ret.t = now;
      Emit(ret);
      break;
    case OpKind::Query:
      ret.ret = RetKind::Query;
      ret.value = inUse ? 1 : 0;
      ret.t = now;
      Emit(ret);
      break;
    case OpKind::Advance:
      RunFor(op.ms);
      break;
    case OpKind::Busy:
      Busy(op.ms);
      break;
    case OpKind::Destroy:
      ret.ret = RetKind::Destroy;
      ret.value = Destroy(op.window) ? 1 : 0;
      ret.t = now;
      Emit(ret);
      break;
    case OpKind::Arm:
      Arm(op.window, op.reaction, op.shots);
      break;
    case OpKind::FailAlloc:
      allocFails = op.on;
      break;
    case OpKind::FailTimer:
      FailTimer(op.ms);
      break;
  }
}

}  // namespace korvan::robust
