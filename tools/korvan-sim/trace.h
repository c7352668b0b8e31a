// trace.h - what every host's run writes down the same way: the text of the
// trace lines, and the record of each schedule that the summary and the
// timeline picture are made from.
#pragma once

#include <cstdint>
#include <string>

#include "record.h"
#include "scenario.h"

namespace korvan::sim {

// The text of a trace line after its time.
std::string RecvText(const std::string& window, unsigned message, unsigned wParam,
                     std::uint32_t lParam, bool sent, bool inScheduled);
std::string ScheduleText(const std::string& id, unsigned handle);
std::string DeleteText(const std::string& id, bool ok);
std::string DeleteHandleText(unsigned value, bool ok);
std::string QueryText(bool result);

// What a real-time run says on standard error as a `busy` starts, which the
// trace has no line for: without it a reader sees the run go silent with no
// word of why. `who` names the window whose procedure is busy, empty for an
// `at` action.
std::string BusyNotice(Host host, Millis now, const std::string& who, Millis ms);

// The record of a `schedule` action that is about to call ScheduleMessage
// for `hwnd`, the `run`th time that action runs; its handle is 0 until the
// call has returned.
Instance NewInstance(const Scenario& sc, const Action& a, int run, std::uint64_t hwnd, Millis now);

// Which schedule a delivery came from: the one with this window, message,
// parameters and way of delivery whose turn it was (the earliest due), live
// ones before deleted ones; -1 for none.
int Attribute(const RunRecord& rec, std::uint64_t hwnd, unsigned message, unsigned wParam,
              std::int32_t lParam, bool sent);

// Notes a delivery of instance `who` (-1: one that no schedule accounts for).
void RecordDelivery(RunRecord& rec, int who, Millis now, bool sent);

// Notes that a delete of instance `who` returned TRUE (-1: none).
void MarkDeleted(RunRecord& rec, int who, Millis now, bool inDelivery);

// The newest instance not yet deleted whose handle is `value`; -1 for none.
int LiveInstanceWithHandle(const RunRecord& rec, unsigned value);

}  // namespace korvan::sim
