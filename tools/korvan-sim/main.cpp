// korvan-sim - runs a scenario of schedules, windows and events through the
// KORVAN module on the emulated host, and prints what happens when.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include "compare.h"
#include "record.h"
#include "run.h"
#include "scenario.h"

#ifndef KORVAN_VERSION
#define KORVAN_VERSION "unknown"
#endif
// Where the Linux package puts the manual and the examples, below its top
// folder.
#ifndef KORVAN_DOCDIR
#define KORVAN_DOCDIR "share/doc/korvan"
#endif

namespace korvan::sim {
namespace {

#ifdef _WIN32
constexpr Host kHost = Host::Windows;
// What the Windows runner cannot do as the emulated host does.
constexpr const char* kHostNotes =
    "on Windows: the scenario runs against KORVAN.DLL in real time (--realtime is implied,\n"
    "  --max-dispatches counts nothing); the library's SetTimer, KillTimer and timer\n"
    "  callbacks happen inside the DLL, out of the runner's sight, so --spy adds no lines;\n"
    "  resolution (but for 1, which the DLL keeps anyway), clock, heap, fail-alloc-after,\n"
    "  settimer-fails and max-timers are refused;\n"
    "  'thread NAME' and 'window NAME on THREAD' put windows on threads of their own\n";
// The manual and the examples, from the folder above bin\ (x64\ or x86\ of
// the ZIP).
constexpr const char* kDocs = "";
constexpr const char* kInstalledIn = "in the folder above its bin\\ (x64\\ or x86\\ of the ZIP)";
constexpr char kSlash = '\\';

// This program's path, or empty.
std::filesystem::path ProgramPath() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::filesystem::path(path) : std::filesystem::path();
}
#else
constexpr Host kHost = Host::Emulated;
constexpr const char* kDocs = KORVAN_DOCDIR;
constexpr const char* kInstalledIn = "in " KORVAN_DOCDIR "/ of the folder above its bin/";
constexpr char kSlash = '/';

std::filesystem::path ProgramPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}
constexpr const char* kHostNotes =
    "on the emulated host: one thread, so 'thread' and 'window NAME on THREAD' are refused\n";
#endif

// Where the manual is: its folder's path when it is installed beside this
// program (kDocs of the folder above its bin/); otherwise where to look.
std::string DocsFolder() {
  const std::filesystem::path program = ProgramPath();
  if (!program.empty()) {
    std::filesystem::path docs = program.parent_path().parent_path() / kDocs;
    std::error_code ec;
    if (std::filesystem::is_regular_file(docs / "korvan-sim.md", ec)) {
      docs = docs.lexically_normal();
      std::string text = docs.string();
      if (!text.empty() && text.back() != kSlash) text += kSlash;
      return "installed with it, in " + text;
    }
  }
  return std::string("in the source tree, docs/ and examples/ (installed with it, ") +
         kInstalledIn + ")";
}

int Usage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: korvan-sim [options] SCENARIO\n"
      "  --spy                 trace the library's timer calls too\n"
      "  --realtime            run on the real clock, printing each line as it happens\n"
      "  --svg FILE            write the timeline picture to FILE\n"
      "  --save-trace FILE     write the trace and summary to FILE too, for --compare\n"
      "  --compare TRACE       hold this run against TRACE, the other host's --save-trace of\n"
      "                        the scenario; with --svg, one picture of both runs\n"
      "  --no-summary          leave out the summary on standard error\n"
      "  --max-dispatches N    stop a virtual-time run with status 3 after N timer callbacks,\n"
      "                        procedure calls and at actions (default %" PRIu64
      "; 0: no limit)\n"
      "  --version             print the version and exit\n"
      "settings, overriding the scenario's:\n"
      "  --resolution R  --clock N  --heap N  --fail-alloc-after N\n"
      "  --settimer-fails A B  --max-timers N  --window NAME  --thread NAME\n"
      "  --on 'NAME MSG ACTION...'\n"
      "%s"
      "%s:\n"
      "  korvan-sim.md  the manual: the scenario format, the trace, every option\n"
      "  using.md       first programs of your own, on each host\n"
      "  examples%c      the example scenarios, each saying which hosts run it\n",
      kDefaultMaxDispatches, kHostNotes, DocsFolder().c_str(), kSlash);
  return out == stdout ? 0 : kExitMalformed;
}

// Flushes stdout first, so that trace lines already printed come out ahead of the message. Being
// noreturn, it lets callers such as ReadScenario end a path without returning a value.
[[noreturn]] void Die(int status, const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "korvan-sim: %s\n", text.c_str());
  std::exit(status);
}

struct CommandLine {
  std::string file;
  std::string svg;
  std::string saveTrace;  // --save-trace FILE
  std::string compare;    // --compare TRACE
  bool summary = true;
  RunOptions run;
  // Kept as text in command-line order; ParseScenario interprets them together with the file.
  std::vector<OptionLine> settings;
};

// A count given on the command line, or the end with status 2.
std::uint64_t Count(const std::string& option, const char* text) {
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so an older
  // value must be wiped first.
  errno = 0;
  // Base 0 accepts C notation: "0x10" is 16 and "010" is 8.
  const unsigned long long n = std::strtoull(text, &end, 0);
  // The empty string needs its own test because *end is '\0' there too. The '-' is tested because
  // strtoull would accept "-1" and wrap it to the largest value.
  if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0)
    Die(kExitMalformed, option + ": '" + text + "' is not a count");
  return n;
}

// Reads the options; --help and --version end the program here.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") std::exit(Usage(stdout));
    if (arg == "--version") {
      std::printf("korvan-sim %s\n", KORVAN_VERSION);
      std::exit(0);
    }
    if (arg == "--spy") {
      cl.run.spy = true;
    } else if (arg == "--realtime") {
      cl.run.realTime = true;
    } else if (arg == "--no-summary") {
      cl.summary = false;
    } else if (arg == "--svg") {
      if (i + 1 >= argc) Die(kExitMalformed, "--svg: missing FILE");
      cl.svg = argv[++i];
    } else if (arg == "--save-trace" || arg == "--compare") {
      if (i + 1 >= argc)
        Die(kExitMalformed, arg + ": missing " + (arg == "--compare" ? "TRACE" : "FILE"));
      (arg == "--compare" ? cl.compare : cl.saveTrace) = argv[++i];
    } else if (arg == "--max-dispatches") {
      if (i + 1 >= argc) Die(kExitMalformed, "--max-dispatches: missing value");
      cl.run.maxDispatches = Count(arg, argv[++i]);
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string name = arg.substr(2);
      int n = SettingArity(name);
      if (n < 0) Die(kExitMalformed, "unknown option '" + arg + "' (try --help)");
      std::string text = name;
      for (int k = 0; k < n; ++k) {
        if (i + 1 >= argc) Die(kExitMalformed, arg + ": missing value");
        text += " ";
        text += argv[++i];
      }
      cl.settings.push_back({arg, text});
    } else if (arg.size() > 1 && arg[0] == '-') {
      Die(kExitMalformed, "unknown option '" + arg + "' (try --help)");
    } else if (cl.file.empty()) {
      cl.file = arg;
    } else {
      Die(kExitMalformed, "one scenario at a time ('" + cl.file + "' and '" + arg + "')");
    }
  }
  if (cl.file.empty()) std::exit(Usage(stderr));
  if (!cl.compare.empty() && kHost == Host::Emulated && cl.run.realTime) {
    Die(kExitMalformed, "--compare runs the emulated host in virtual time; leave out --realtime");
  }
  return cl;
}

// A whole file, or the end with status 2; `kind` names what a folder given
// in its place is not.
std::string ReadWhole(const std::string& file, const char* kind) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    Die(kExitMalformed, file + ": a folder, not " + kind);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) Die(kExitMalformed, file + ": cannot open: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The scenario file with the command line's settings over it, or the end
// with status 2. With --compare the other host must be able to run it too.
Scenario ReadScenario(const CommandLine& cl, const std::string& text) {
  try {
    Scenario sc = ParseScenario(cl.file, text, cl.settings);
    RequireHost(sc, kHost);
    if (!cl.compare.empty()) {
      try {
        RequireHost(sc, kHost == Host::Windows ? Host::Emulated : Host::Windows);
      } catch (const ParseError& e) {
        const std::string what = e.what();
        throw ParseError(e.where, what.substr(0, what.find("; leave it out")) +
                                      ", so the other host has no run of it to compare");
      }
    }
    return sc;
  } catch (const ParseError& e) {
    Die(kExitMalformed, e.where + ": " + e.what());
  }
}

// Writes `content` to `path` whole or not at all: into PATH.part, then
// renamed. An error says why.
bool WriteWhole(const std::string& path, const std::string& content, const char* what,
                std::string& error) {
  const std::string part = path + ".part";
  std::ofstream out(part, std::ios::binary);
  if (out) out << content;
  if (out) out.close();
  if (!out) {
    error = path + ": cannot write the " + what + ": " + std::strerror(errno);
    std::remove(part.c_str());
    return false;
  }
#ifdef _WIN32
  std::remove(path.c_str());  // rename does not replace a file here
#endif
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    error = path + ": cannot write the " + what + ": " + std::strerror(errno);
    std::remove(part.c_str());
    return false;
  }
  return true;
}

// Found out before the run, so that a long run is not wasted on a file that
// cannot be written.
void RequireWritable(const std::string& path, const char* what) {
  const std::string part = path + ".part";
  std::ofstream out(part, std::ios::binary);
  if (!out)
    Die(kExitRun, path + ": cannot write the " + std::string(what) + ": " + std::strerror(errno));
  out.close();
  std::remove(part.c_str());
}

std::string SavedText(const SavedRun& run) {
  std::ostringstream o;
  WriteSavedRun(run, o);
  return o.str();
}

// The summary, the picture and why a run stopped; the exit status.
int Report(const CommandLine& cl, const RunRecord& rec, std::ofstream& svgOut, int status) {
  std::string svgError;
  if (svgOut.is_open()) {
    WriteSvg(rec, svgOut);
    svgOut.close();
    if (!svgOut) svgError = cl.svg + ": cannot write the timeline: " + std::strerror(errno);
  }
  if (cl.summary) WriteSummary(rec, stderr);
  if (!svgError.empty()) {
    std::fprintf(stderr, "korvan-sim: %s\n", svgError.c_str());
    if (status == 0) status = kExitRun;
  }
  if (status == kExitStuck) {
    std::fprintf(stderr, "korvan-sim: %s: stopped at %" PRIu64 " ms: %s\n", cl.file.c_str(),
                 rec.end, rec.stopReason.c_str());
  }
  if (rec.undoneActions > 0) {
    std::size_t due = 0;
    for (const Event& ev : rec.scenario->events) due += ev.time <= rec.scenario->runUntil ? 1 : 0;
    std::fprintf(stderr,
                 "korvan-sim: %s: %s of the %s 'at' actions due by the end (%" PRIu64
                 " ms) were left undone, as the run ended before it reached them; give it more "
                 "time (a later 'run') or fewer actions at once\n",
                 cl.file.c_str(), std::to_string(rec.undoneActions).c_str(),
                 std::to_string(due).c_str(), rec.scenario->runUntil);
    if (status == 0) status = kExitUndone;
  }
  return status;
}

// --compare: the run here, its trace kept, held against the other host's
// saved trace; the comparison on standard output, the picture with --svg.
// 0 when the runs agree, 1 when they differ.
int CompareMain(const CommandLine& cl, const Scenario& sc, std::uint32_t digest) {
  SavedRun other;
  try {
    other = ReadSavedRun(cl.compare, ReadWhole(cl.compare, "a saved trace"));
    RequireSameScenario(other, sc, digest, kHost);
  } catch (const ParseError& e) {
    Die(kExitMalformed, e.where + ": " + e.what());
  }
  if (!cl.svg.empty()) RequireWritable(cl.svg, "picture");
  if (!cl.saveTrace.empty()) RequireWritable(cl.saveTrace, "trace");
  RunOptions options = cl.run;
  std::vector<std::string> lines;
  options.trace = nullptr;
  options.lines = &lines;
  RunRecord rec;
  std::string error;
  const int status = RunScenario(sc, options, rec, error);
  if (status == kExitRun) Die(kExitRun, error);
  const SavedRun here = SavedFromRecord(rec, std::move(lines), status, BaseName(sc.file), digest);
  const SavedRun& emulated = kHost == Host::Emulated ? here : other;
  const SavedRun& windows = kHost == Host::Windows ? here : other;
  const Comparison c = Compare(sc, emulated, windows);
  WriteComparison(sc, c, emulated, windows, stdout);
  std::fflush(stdout);
  int result = c.faults.empty() ? 0 : 1;
  if (!cl.saveTrace.empty() && !WriteWhole(cl.saveTrace, SavedText(here), "trace", error)) {
    std::fprintf(stderr, "korvan-sim: %s\n", error.c_str());
    result = kExitRun;
  }
  if (!cl.svg.empty()) {
    std::ostringstream svg;
    WriteCompareSvg(sc, c, emulated, windows, svg);
    if (!WriteWhole(cl.svg, svg.str(), "picture", error)) {
      std::fprintf(stderr, "korvan-sim: %s\n", error.c_str());
      result = kExitRun;
    }
  }
  return result;
}

int Main(int argc, char** argv) {
#ifdef _WIN32
  // The trace ends its lines with \n, as on every host.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const CommandLine cl = ParseCommandLine(argc, argv);
  const std::string text = ReadWhole(cl.file, "a scenario file (name a .scn file in it)");
  const Scenario sc = ReadScenario(cl, text);
  const std::uint32_t digest = ScenarioDigest(text, cl.settings);
  if (!cl.compare.empty()) return CompareMain(cl, sc, digest);
  if (!cl.saveTrace.empty()) RequireWritable(cl.saveTrace, "trace");
  // Opened before the run, so that a long run is not wasted on a picture
  // that cannot be written.
  std::ofstream svgOut;
  if (!cl.svg.empty()) {
    svgOut.open(cl.svg, std::ios::binary);
    if (!svgOut) Die(kExitRun, cl.svg + ": cannot write the timeline: " + std::strerror(errno));
  }
  RunRecord rec;
  std::string error;
  RunOptions options = cl.run;
  std::vector<std::string> lines;
  if (!cl.saveTrace.empty()) options.lines = &lines;
  const int status = RunScenario(sc, options, rec, error);
  if (status == kExitRun) Die(kExitRun, error);
  int result = Report(cl, rec, svgOut, status);
  if (!cl.saveTrace.empty() && !WriteWhole(cl.saveTrace,
                                           SavedText(SavedFromRecord(rec, std::move(lines), status,
                                                                     BaseName(sc.file), digest)),
                                           "trace", error)) {
    std::fprintf(stderr, "korvan-sim: %s\n", error.c_str());
    if (result == 0) result = kExitRun;
  }
  return result;
}

}  // namespace
}  // namespace korvan::sim

int main(int argc, char** argv) { return korvan::sim::Main(argc, argv); }
