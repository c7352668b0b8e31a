// saved_trace.cpp - the saved trace: what one run printed, headed by the
// format, the scenario and the host, and ended by its exit status, so that
// a file cut short is known for one.
//
//   # korvan-sim trace 1
//   # scenario slow-procedure.scn 0x1F2E3D4C
//   # host windows                     (or: # host emulated, resolution 1)
//   0 schedule F -> 0x0004             (the trace, as printed)
//   # busy 200 320 slow                (a hold-up: from, to, the procedure's window)
//   # pump 350 650 1 dialog            (a nested loop: from, to, its level, window)
//   # schedule F running               (the summary's end column)
//   # ran 1000
//   # status 0
#include <cinttypes>
#include <sstream>

#include "compare.h"

namespace korvan::sim {
namespace {

// The trailing space leaves only the format number after the prefix on a trace's first line.
const char kMagic[] = "# korvan-sim trace ";

// Splits at whitespace, so a blank line gives an empty vector. Callers must test the size before
// they index.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Takes digits only, without sign or blanks. Nineteen digits is the limit because
// 9999999999999999999 still fits in 64 bits, so the multiplication below cannot overflow. On
// failure `v` may hold a partial value.
bool Decimal(const std::string& s, std::uint64_t& v) {
  if (s.empty() || s.size() > 19) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Wants exactly `digits` digits after a lowercase 0x, with letters in upper case: for 4, 0x001F
// passes, while 0x1F and 0x001f do not.
bool HexWord(const std::string& s, std::size_t digits) {
  if (s.size() != digits + 2 || s[0] != '0' || s[1] != 'x') return false;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool Flag(const std::string& s) { return s == "TRUE" || s == "FALSE"; }

// Whether `w` (after the time) is a line that a run prints.
bool TraceEvent(const std::vector<std::string>& w) {
  // The caller has made sure of at least two words. Below, the word count is tested before any
  // later word is read, because && stops at the first failure.
  const std::string& k = w[1];
  const std::size_t n = w.size();
  if (k == "recv") {
    return n == 8 && HexWord(w[3], 4) && HexWord(w[4], 4) && HexWord(w[5], 8) &&
           (w[6] == "posted" || w[6] == "sent") && Flag(w[7]);
  }
  if (k == "schedule") return n == 5 && w[3] == "->" && (w[4] == "0" || HexWord(w[4], 4));
  if (k == "delete") return n == 5 && w[3] == "->" && Flag(w[4]);
  if (k == "delete-handle") return n == 5 && HexWord(w[2], 4) && w[3] == "->" && Flag(w[4]);
  if (k == "query") return n == 4 && w[2] == "->" && Flag(w[3]);
  if (k == "destroy") return n == 3;
  // What --spy adds.
  if (k == "timer" || k == "KillTimer") return n == 2;
  if (k == "SetTimer") return n == 5 && w[3] == "->" && (w[4] == "ok" || w[4] == "0");
  return false;
}

}  // namespace

// A 32-bit FNV-1a hash of the scenario's text, then of the options in the order given, so the same
// options in another order generally give another digest.
std::uint32_t ScenarioDigest(const std::string& text, const std::vector<OptionLine>& options) {
  std::uint32_t h = 2166136261u;
  auto add = [&h](char c) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  };
  for (char c : text) {
    // Carriage returns are left out so that a file saved with CRLF and with LF line ends has one
    // digest.
    if (c != '\r') add(c);
  }
  for (const OptionLine& o : options) {
    // The zero byte marks where an option begins; without it, the options 'ab' and the pair 'a',
    // 'b' would hash alike.
    add('\0');
    for (char c : o.text) add(c);
  }
  return h;
}

std::string BaseName(const std::string& path) {
  const std::size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

SavedRun SavedFromRecord(const RunRecord& rec, std::vector<std::string> lines, int status,
                         const std::string& scenarioName, std::uint32_t digest) {
  SavedRun run;
  run.scenarioName = scenarioName;
  run.digest = digest;
  run.host = rec.host;
  run.resolution = rec.resolution;
  run.end = rec.end;
  run.status = status;
  run.lines = std::move(lines);
  // The size must come from run.lines, since `lines` has been moved from. Zero means that the line
  // has no place in a file; ReadSavedRun counts from 1.
  run.lineNumbers.assign(run.lines.size(), 0);
  for (const Instance& in : rec.instances) run.ends.emplace_back(in.label, EndText(in));
  run.spans = rec.spans;
  return run;
}

// Must stay in step with ReadSavedRun, which takes the three heading lines by position. The status
// goes last because the reader treats its absence as a cut file.
void WriteSavedRun(const SavedRun& run, std::ostream& out) {
  char digest[16];
  std::snprintf(digest, sizeof digest, "0x%08" PRIX32, run.digest);
  out << kMagic << kTraceFormat << "\n# scenario " << run.scenarioName << " " << digest << "\n";
  if (run.host == Host::Windows) {
    out << "# host windows\n";
  } else {
    out << "# host emulated, resolution " << run.resolution << "\n";
  }
  for (const std::string& l : run.lines) out << l << "\n";
  for (const Span& s : run.spans) {
    // A span without a window is written as '-' to keep the word count that the reader checks; the
    // reader turns it back into an empty name.
    const std::string who = s.window.empty() ? "-" : s.window;
    if (s.kind == Span::Busy) {
      out << "# busy " << s.from << " " << s.to << " " << who << "\n";
    } else {
      out << "# pump " << s.from << " " << s.to << " " << s.depth << " " << who << "\n";
    }
  }
  for (const auto& [label, end] : run.ends) out << "# schedule " << label << " " << end << "\n";
  out << "# ran " << run.end << "\n# status " << run.status << "\n";
}

// Takes the first three lines by number and the later ones by their first words. A line that fits
// nowhere raises ParseError with its place, so a run is returned only once '# status' has been
// read.
SavedRun ReadSavedRun(const std::string& file, const std::string& text) {
  SavedRun run;
  run.file = file;
  int n = 0;
  auto fail = [&](const std::string& what) -> void {
    throw ParseError(file + ":" + std::to_string(n > 0 ? n : 1), what);
  };
  bool sawStatus = false, sawRan = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Here eof means that getline stopped at the end of the text, not at a newline. This is tested
    // before parsing, since '# status 12' cut to '# status 1' would pass as a valid line.
    if (in.eof() && !text.empty() && text.back() != '\n') {
      fail("the last line is cut short (no end of line): the trace was not written whole");
    }
    if (n == 1) {
      if (line.rfind(kMagic, 0) != 0) {
        fail(
            "not a saved trace of korvan-sim (its first line is '# korvan-sim trace N'; "
            "korvan-sim --save-trace FILE SCENARIO writes one)");
      }
      std::uint64_t format = 0;
      // sizeof counts the terminating zero, hence the minus one.
      if (!Decimal(line.substr(sizeof kMagic - 1), format))
        fail("'" + line + "': no format number");
      if (format > static_cast<std::uint64_t>(kTraceFormat)) {
        fail("a trace of format " + std::to_string(format) +
             ", newer than this korvan-sim reads (" + std::to_string(kTraceFormat) +
             "): compare it with the korvan-sim that wrote it");
      }
      if (format < 1) fail("'" + line + "': no such format");
      continue;
    }
    const std::vector<std::string> w = Words(line);
    if (n == 2) {
      std::uint64_t digest = 0;
      if (w.size() != 4 || w[1] != "scenario" || !HexWord(w[3], 8)) {
        fail("expected '# scenario NAME 0xDIGEST'");
      }
      run.scenarioName = w[2];
      for (std::size_t i = 2; i < w[3].size(); ++i) {
        const char c = w[3][i];
        // HexWord has let through only 0-9 and A-F, so one comparison tells digit from letter:
        // '1F' gives 1, then 1 * 16 + 15 = 31.
        digest = digest * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'A' + 10);
      }
      run.digest = static_cast<std::uint32_t>(digest);
      continue;
    }
    if (n == 3) {
      std::uint64_t r = 0;
      if (w.size() == 3 && w[1] == "host" && w[2] == "windows") {
        run.host = Host::Windows;
      } else if (w.size() == 5 && w[1] == "host" && w[2] == "emulated," && w[3] == "resolution" &&
                 Decimal(w[4], r) && r <= 0xFFFF) {
        run.host = Host::Emulated;
        run.resolution = static_cast<unsigned>(r);
      } else {
        fail("expected '# host windows' or '# host emulated, resolution R'");
      }
      continue;
    }
    if (sawStatus) fail("a line after '# status': the trace ends there");
    if (w.empty()) fail("an empty line");
    std::uint64_t a = 0, b = 0, c = 0;
    if (w[0] != "#") {
      // The size test must come before TraceEvent, which reads w[1] unasked.
      if (!Decimal(w[0], a) || w.size() < 2 || !TraceEvent(w))
        fail("not a trace line: '" + line + "'");
      if (!run.spans.empty() || !run.ends.empty() || sawRan) {
        fail("a trace line after the run's end lines");
      }
      // The line is kept as read, not rebuilt from its words. Both vectors grow together, so one
      // index serves for a line and its number.
      run.lines.push_back(line);
      run.lineNumbers.push_back(n);
      continue;
    }
    const std::string k = w.size() > 1 ? w[1] : "";
    // A known keyword with a bad count or range matches no branch and ends in the fail below. A
    // span may be empty, as a == b is allowed.
    if (k == "busy" && w.size() == 5 && Decimal(w[2], a) && Decimal(w[3], b) && a <= b) {
      run.spans.push_back({Span::Busy, a, b, 0, w[4] == "-" ? "" : w[4]});
    } else if (k == "pump" && w.size() == 6 && Decimal(w[2], a) && Decimal(w[3], b) && a <= b &&
               Decimal(w[4], c) && c < 1000) {
      run.spans.push_back({Span::Pump, a, b, static_cast<unsigned>(c), w[5] == "-" ? "" : w[5]});
    } else if (k == "schedule" && w.size() >= 4) {
      // The end text may be several words, so it is cut from the line itself. Searching past the
      // keyword keeps a label such as 'e' from matching inside it. In '# schedule F running' the
      // search starts at 10, finds F at 11 and cuts at 13, leaving 'running'.
      const std::size_t at = line.find(w[2], line.find("schedule") + 8) + w[2].size() + 1;
      run.ends.emplace_back(w[2], line.substr(at));
    } else if (k == "ran" && w.size() == 3 && Decimal(w[2], a) && !sawRan) {
      // Accepted once only, and the status branch requires it, so a finished trace has its end
      // time.
      run.end = a;
      sawRan = true;
    } else if (k == "status" && w.size() == 3 && Decimal(w[2], a) && a < 256 && sawRan) {
      run.status = static_cast<int>(a);
      sawStatus = true;
    } else {
      fail("not a line of a saved trace: '" + line + "'");
    }
  }
  if (n < 3) fail("the trace ends in its heading: it was cut short");
  if (!sawStatus) {
    fail(
        "the trace ends before its last line, '# status N': it was cut short, or its run did "
        "not end");
  }
  return run;
}

void RequireSameScenario(const SavedRun& saved, const Scenario& sc, std::uint32_t digest,
                         Host here) {
  // The 3 and 2 added below are the heading lines that hold the host and the scenario.
  const std::string at = saved.file + ":";
  if (saved.host == here) {
    throw ParseError(at + "3", std::string("a trace of ") +
                                   (here == Host::Windows ? "Windows" : "the emulated host") +
                                   ", where this program runs: --compare takes the other "
                                   "host's trace of the scenario");
  }
  if (saved.digest != digest) {
    char mine[16], theirs[16];
    std::snprintf(mine, sizeof mine, "0x%08" PRIX32, digest);
    std::snprintf(theirs, sizeof theirs, "0x%08" PRIX32, saved.digest);
    throw ParseError(at + "2", "a trace of another scenario: " + saved.scenarioName + " " + theirs +
                                   ", not " + BaseName(sc.file) + " " + mine +
                                   " (the digest covers the file and the settings given on "
                                   "the command line; give both runs the same)");
  }
}

}  // namespace korvan::sim
