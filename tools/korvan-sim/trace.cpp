// trace.cpp - the trace lines and the record of a run, for every host.
#include "trace.h"

#include <cinttypes>
#include <cstdio>

namespace korvan::sim {

// Formats trace lines as strings without printing them, and keeps the RunRecord that says what
// became of each schedule. An instance is known by its index in rec.instances, with -1 for no
// match: the index from Attribute fits RecordDelivery, and the one from LiveInstanceWithHandle
// fits MarkDeleted. Those indexes stay right only while instances are appended, not removed or
// reordered.
static const char* Bool(bool b) { return b ? "TRUE" : "FALSE"; }

std::string RecvText(const std::string& window, unsigned message, unsigned wParam,
                     std::uint32_t lParam, bool sent, bool inScheduled) {
  // Only the fixed-width fields go through this buffer; the window name is joined outside it, so a
  // long name is not cut.
  char text[160];
  std::snprintf(text, sizeof text, " 0x%04X 0x%04X 0x%08" PRIX32 " %s %s", message & 0xFFFFu,
                wParam & 0xFFFFu, lParam, sent ? "sent" : "posted", Bool(inScheduled));
  return "recv " + window + text;
}

std::string ScheduleText(const std::string& id, unsigned handle) {
  char text[16] = "0";
  // A zero handle stays a bare "0", distinct from the four-digit form of a real one.
  if (handle != 0) std::snprintf(text, sizeof text, "0x%04X", handle & 0xFFFFu);
  return "schedule " + id + " -> " + text;
}

std::string BusyNotice(Host host, Millis now, const std::string& who, Millis ms) {
  const std::string busy = who.empty() ? "the program" : "the procedure of " + who;
  // On Windows the library's thread goes on: only this thread's loop stops.
  const char* meanwhile = host == Host::Windows ? "its thread's deliveries wait until it is done"
                                                : "nothing is delivered until it is done";
  return "korvan-sim: " + std::to_string(now) + " ms: " + busy + " is busy for " +
         std::to_string(ms) + " ms; " + meanwhile + "\n";
}

std::string DeleteText(const std::string& id, bool ok) {
  return "delete " + id + " -> " + Bool(ok);
}

std::string DeleteHandleText(unsigned value, bool ok) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
  return std::string("delete-handle ") + text + " -> " + Bool(ok);
}

std::string QueryText(bool result) { return std::string("query -> ") + Bool(result); }

Instance NewInstance(const Scenario& sc, const Action& a, int run, std::uint64_t hwnd, Millis now) {
  Instance in;
  in.slot = a.slot;
  in.run = run;
  // Appended in place: GCC 12 warns falsely (-Wrestrict) on a "#" + std::string at -O3.
  in.label = sc.slots[static_cast<std::size_t>(a.slot)];
  // The first run keeps the plain slot name; run 2 of "tick" becomes "tick#2".
  if (run > 1) in.label.append("#").append(std::to_string(run));
  in.window = a.window.text;
  in.hwnd = hwnd;
  in.message = a.message;
  in.wParam = a.wParam;
  in.lParam = a.lParam;
  in.delay = a.delay;
  in.flags = a.flags;
  in.created = now;
  return in;
}

int Attribute(const RunRecord& rec, std::uint64_t hwnd, unsigned message, unsigned wParam,
              std::int32_t lParam, bool sent) {
  int best = -1;
  bool bestLive = false;
  Millis bestDue = 0;
  for (std::size_t i = 0; i < rec.instances.size(); ++i) {
    const Instance& in = rec.instances[i];
    // Handle 0 cannot match yet. Bit 0 of flags set means posted, so the last test drops instances
    // whose way of delivery differs.
    if (in.handle == 0 || in.hwnd != hwnd || in.message != message || in.wParam != wParam ||
        in.lParam != lParam || ((in.flags & 1) != 0) == sent) {
      continue;
    }
    bool live = !in.deleted.has_value();
    // Due time counts from the latest delivery, or from creation before the first. Created at 0
    // with delay 100 is due at 100; created at 30 with delay 50 is due at 80 and wins if both are
    // live.
    Millis last = in.deliveries.empty() ? in.created : in.deliveries.back();
    Millis due = last + in.delay;
    // Live beats deleted even when due later; on a tie the earlier index stays.
    if (best < 0 || (live && !bestLive) || (live == bestLive && due < bestDue)) {
      best = static_cast<int>(i);
      bestLive = live;
      bestDue = due;
    }
  }
  return best;
}

void RecordDelivery(RunRecord& rec, int who, Millis now, bool sent) {
  if (who < 0) {
    ++rec.unmatched;
    return;
  }
  Instance& in = rec.instances[static_cast<std::size_t>(who)];
  in.deliveries.push_back(now);
  // Pushed together with deliveries, so the same index in both describes one delivery.
  in.sent.push_back(sent);
}

void MarkDeleted(RunRecord& rec, int who, Millis now, bool inDelivery) {
  if (who < 0) return;
  Instance& in = rec.instances[static_cast<std::size_t>(who)];
  // The first deletion stands; a repeat changes neither its time nor its inDelivery flag.
  if (!in.deleted) {
    in.deleted = now;
    in.deletedInDelivery = inDelivery;
  }
}

int LiveInstanceWithHandle(const RunRecord& rec, unsigned value) {
  // Walks backwards so that the newest holder of a reused handle value is found first.
  for (std::size_t i = rec.instances.size(); i-- > 0;) {
    const Instance& in = rec.instances[i];
    if (in.handle == value && !in.deleted) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace korvan::sim
