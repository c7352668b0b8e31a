/*
 * Gives scripts their concrete meaning and their readable form. MessageFor derives a schedule's
 * message from its serial and salt, and Resolve turns a symbolic target into a serial, a zero or a
 * bogus value. The Describe overloads build the text for operations, configurations and events
 * from small helpers that share Fmt. Nothing here keeps state, so equal arguments give equal
 * results, which lets separate runs of one script be compared.
 */
#include "tests/robustness/script.h"

#include <cstdio>

namespace korvan::robust {

namespace {

// Each step can be undone (the multipliers are odd), so different inputs never give the same
// result.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

const char* TargetName(TargetKind k) {
  switch (k) {
    case TargetKind::Serial:
      return "serial";
    case TargetKind::Newest:
      return "newest";
    case TargetKind::Oldest:
      return "oldest";
    case TargetKind::Self:
      return "self";
    case TargetKind::LastDeleted:
      return "last-deleted";
    case TargetKind::Zero:
      return "zero";
    case TargetKind::Bogus:
      return "bogus";
  }
  return "?";
}

// Text beyond 255 characters is cut off. The arguments go to snprintf unchecked, so callers
// convert them to the type the format names and pass c_str() for strings.
std::string Fmt(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string DescribeTarget(const Target& t) {
  // Only these two kinds use the value; for the others it would mislead a reader of the listing.
  if (t.kind == TargetKind::Serial || t.kind == TargetKind::Bogus)
    return Fmt("%s %u", TargetName(t.kind), unsigned{t.value});
  return TargetName(t.kind);
}

std::string DescribeSched(const ScheduleArgs& a) {
  std::string w =
      a.window == kNeverWindow ? std::string("never-window") : Fmt("w%u", unsigned{a.window});
  return Fmt("%s delay %u flags 0x%04x salt %u", w.c_str(), unsigned{a.delay}, unsigned{a.flags},
             unsigned{a.salt});
}

std::string DescribeReaction(const Reaction& r) {
  switch (r.kind) {
    case ReactKind::None:
      return "nothing";
    case ReactKind::Delete:
      return "delete " + DescribeTarget(r.target);
    case ReactKind::Schedule:
      return "schedule " + DescribeSched(r.sched);
    case ReactKind::Query:
      return "query";
    case ReactKind::Loop:
      return Fmt("loop %u ms", unsigned{r.ms});
    case ReactKind::Busy:
      return Fmt("busy %u ms", unsigned{r.ms});
    case ReactKind::ScheduleLoop:
      return "schedule " + DescribeSched(r.sched) + Fmt(", then loop %u ms", unsigned{r.ms});
  }
  return "?";
}

const char* RetName(RetKind k) {
  switch (k) {
    case RetKind::Schedule:
      return "ScheduleMessage";
    case RetKind::Delete:
      return "DeleteScheduledMessage";
    case RetKind::Query:
      return "InScheduledMessage";
    case RetKind::Destroy:
      return "DestroyWindow";
  }
  return "?";
}

}  // namespace

Message MessageFor(std::uint32_t serial, std::uint16_t salt) {
  // The salt fills the low 16 bits and the serial lies above them, so different pairs give
  // different inputs to Mix.
  const std::uint64_t h = Mix((std::uint64_t{serial} << 16) ^ salt ^ 0x5EEDull);
  Message m{};
  // The result lies between 0x0400 and 0xB3FF: low bits of 0xB001 wrap to 0x0401.
  m.message = static_cast<std::uint16_t>(0x0400 + (h & 0xFFFF) % 0xB000);
  m.wParam = static_cast<std::uint16_t>(h >> 16);
  // The low half of lParam is the serial itself, so a logged delivery can be traced to its
  // schedule; the high half is hash bits.
  const std::uint32_t hi = static_cast<std::uint32_t>((h >> 32) & 0xFFFF) << 16;
  m.lParam = static_cast<std::int32_t>(hi | (serial & 0xFFFFu));
  return m;
}

// Sets exactly one of a serial, zero or a nonzero bogus value. It does not look at the queue, so
// the serial may belong to a schedule that is already deleted.
Resolved Resolve(const Target& t, std::uint32_t issued, long self, long lastDeleted) {
  Resolved r{};
  auto serial = [&r](std::uint32_t s) {
    r.isSerial = true;
    r.serial = s;
  };
  switch (t.kind) {
    case TargetKind::Serial:
      if (issued == 0)
        r.zero = true;
      else
        serial(t.value % issued);
      // The value wraps into the issued range: 7 with 3 issued means serial 1. The check for 0
      // issued also keeps this from dividing by zero.
      break;
    case TargetKind::Self:
      // Outside a delivery self is -1, and the target falls back to the newest schedule.
      if (self >= 0) {
        serial(static_cast<std::uint32_t>(self));
        break;
      }
      [[fallthrough]];
    case TargetKind::Newest:
      if (issued == 0)
        r.zero = true;
      else
        serial(issued - 1);
      break;
    case TargetKind::Oldest:
      if (issued == 0)
        r.zero = true;
      else
        serial(0);
      // The first serial ever issued, whether or not it is still queued.
      break;
    case TargetKind::LastDeleted:
      if (lastDeleted < 0)
        r.zero = true;
      else
        serial(static_cast<std::uint32_t>(lastDeleted));
      break;
    case TargetKind::Zero:
      r.zero = true;
      break;
    case TargetKind::Bogus:
      // 0 would be the same as the Zero target, so it becomes 1.
      r.bogus = t.value == 0 ? std::uint16_t{1} : t.value;
      break;
  }
  return r;
}

std::string Describe(const Op& op) {
  switch (op.kind) {
    case OpKind::Schedule:
      return "schedule " + DescribeSched(op.sched);
    case OpKind::Delete:
      return "delete " + DescribeTarget(op.target);
    case OpKind::Query:
      return "query";
    case OpKind::Advance:
      return Fmt("advance %u ms", op.ms);
    case OpKind::Busy:
      return Fmt("busy %u ms", op.ms);
    case OpKind::Destroy:
      return Fmt("destroy w%u", unsigned{op.window});
    // A count of -1 prints as x-1 and stands for no limit.
    case OpKind::Arm:
      return Fmt("arm w%u x%d: ", unsigned{op.window}, int{op.shots}) +
             DescribeReaction(op.reaction);
    case OpKind::FailAlloc:
      return op.on ? "allocations fail" : "allocations work";
    case OpKind::FailTimer:
      return Fmt("SetTimer fails for %u ms", op.ms);
  }
  return "?";
}

std::string Describe(const Config& cfg) {
  return Fmt("start tick 0x%08x, resolution %u, %d windows", cfg.startTick, cfg.resolution,
             cfg.windows);
}

std::string Describe(const Event& e) {
  switch (e.kind) {
    case EvKind::Deliver:
      return Fmt(
          "t=%llu deliver w%u msg 0x%04x wParam 0x%04x lParam 0x%08x %s InScheduledMessage=%d",
          static_cast<unsigned long long>(e.t), unsigned{e.window}, unsigned{e.message},
          unsigned{e.wParam}, static_cast<unsigned>(e.lParam), e.sent ? "sent" : "posted",
          int{e.inScheduled});
    case EvKind::Return:
      return Fmt("t=%llu %s -> %d", static_cast<unsigned long long>(e.t), RetName(e.ret), e.value);
    case EvKind::SetTimer:
      // For this event the value is the interval in milliseconds; for Return it is the call's
      // result.
      return Fmt("t=%llu SetTimer(%d) %s", static_cast<unsigned long long>(e.t), e.value,
                 e.ok ? "armed" : "failed");
    case EvKind::KillTimer:
      return Fmt("t=%llu KillTimer %s", static_cast<unsigned long long>(e.t),
                 e.ok ? "of the live timer" : "of a timer that is not the live one");
    case EvKind::Callback:
      return Fmt("t=%llu timer callback", static_cast<unsigned long long>(e.t));
  }
  return "?";
}

}  // namespace korvan::robust
