// compare.h - a scenario's run on one host held against its run on the
// other: the saved trace that --save-trace writes and --compare reads, the
// rules and allowances of the conformance stage, and the deliveries matched
// one to one, with the documented reason for what differs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "record.h"
#include "scenario.h"

namespace korvan::sim {

// The saved trace's format; a reader refuses a newer one.
inline constexpr int kTraceFormat = 1;

// Allowances of the comparison.
inline constexpr int kDeliverySlack = 1;         // deliveries more or fewer of a kind, and
inline constexpr int kDeliverySlackPerS = 2;     // so many more per second of run
inline constexpr Millis kOrderGapMs = 20;        // due times this far apart keep their order;
                                                 // matched deliveries further apart are shown
inline constexpr Millis kOnTimeMs = 5;           // so close to its due time a period began
inline constexpr unsigned kTimerMinimumMs = 10;  // the Windows host's tick: shorter periods
                                                 // are not counted
inline constexpr unsigned kBacklogStepMs = 2;    // what one delivery of a backlog may take
inline constexpr Millis kEndSlackMs = 60;        // a delete's time in the summary's end column

// One run as a saved trace holds it.
struct SavedRun {
  std::string file;          // the file it was read from; empty for this program's run
  std::string scenarioName;  // the scenario's file name, without its folder
  std::uint32_t digest = 0;  // ScenarioDigest of the scenario and its settings
  Host host = Host::Emulated;
  unsigned resolution = 1;  // the emulated host's
  Millis end = 0;
  int status = 0;                                         // korvan-sim's exit status for the run
  std::vector<std::string> lines;                         // the trace, as printed
  std::vector<int> lineNumbers;                           // per trace line: its line in the file
  std::vector<std::pair<std::string, std::string>> ends;  // per schedule: label, end column
  std::vector<Span> spans;
};

// What names one scenario with the settings that a command line gives it:
// FNV-1a over its text, without carriage returns, and each setting.
std::uint32_t ScenarioDigest(const std::string& text, const std::vector<OptionLine>& options);

// The file name without its folder (either slash).
std::string BaseName(const std::string& path);

SavedRun SavedFromRecord(const RunRecord& rec, std::vector<std::string> lines, int status,
                         const std::string& scenarioName, std::uint32_t digest);
void WriteSavedRun(const SavedRun& run, std::ostream& out);
// A saved trace, checked whole: a ParseError ("FILE:LINE") for a file that
// is no saved trace, of a newer format, cut short, or with a line that is
// no trace line.
SavedRun ReadSavedRun(const std::string& file, const std::string& text);

// Refuses (ParseError at its first line) a saved trace of another scenario
// or other settings, and one made on the host that runs the comparison.
void RequireSameScenario(const SavedRun& saved, const Scenario& sc, std::uint32_t digest,
                         Host here);

// --- The comparison ------------------------------------------------------

enum class MatchKind { Matched, Apart, OnlyEmulated, OnlyWindows };

// A documented reason for a difference.
struct Reason {
  const char* what;
  const char* where;  // the document and its section
};

// One kind of delivery: window, message, parameters, posted or sent.
struct DeliveryKind {
  std::string window, message, wParam, lParam;
  bool posted = false;
  std::string labels;                     // the schedule IDs that make it
  int line = 0;                           // the first of their actions' lines
  unsigned period = 0;                    // the shortest of their periods
  std::size_t emulated = 0, windows = 0;  // deliveries on each host
};

struct Match {
  std::size_t kind = 0;  // into Comparison::kinds
  MatchKind how = MatchKind::Matched;
  Millis emulated = 0, windows = 0;  // the times (of the host that made it)
  const Reason* reason = nullptr;    // for all but a close match
};

struct Comparison {
  std::vector<DeliveryKind> kinds;
  std::vector<Match> matches;           // per kind, in order of time
  std::vector<std::string> faults;      // the rules that the runs break; none: they agree
  std::size_t count[4] = {0, 0, 0, 0};  // per MatchKind
};

Comparison Compare(const Scenario& sc, const SavedRun& emulated, const SavedRun& windows);

// What --compare prints: each kind with its scenario line and its
// deliveries side by side, then the verdict.
void WriteComparison(const Scenario& sc, const Comparison& c, const SavedRun& emulated,
                     const SavedRun& windows, std::FILE* out);

// One timeline of both runs: per window the emulated host's deliveries
// above the real system's.
void WriteCompareSvg(const Scenario& sc, const Comparison& c, const SavedRun& emulated,
                     const SavedRun& windows, std::ostream& out);

}  // namespace korvan::sim
