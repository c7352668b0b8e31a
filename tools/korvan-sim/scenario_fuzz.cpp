// libFuzzer entry for korvan-sim's input: the bytes are a scenario file. A
// malformed one must be refused with FILE:LINE; any other runs with a small
// dispatch limit and must end (status 0, or 3 with a reason), never print a
// line whose time is past its `run T`, and never crash.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "run.h"
#include "scenario.h"

using namespace korvan::sim;

namespace {

// Enough for every example; keeps each input's run short.
constexpr std::uint64_t kMaxDispatches = 4000;

[[noreturn]] void Fail(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "scenario fuzz: %s\n--- scenario ---\n%s\n", what.c_str(), text.c_str());
  std::abort();
}

// Every line of the trace starts with its time, no later than the end.
void CheckTrace(const char* trace, std::size_t size, const Scenario& sc, const std::string& text) {
  std::size_t at = 0;
  while (at < size) {
    char* end = nullptr;
    const unsigned long long t = std::strtoull(trace + at, &end, 10);
    if (end == trace + at || *end != ' ') Fail("a trace line without a time", text);
    if (t > sc.runUntil)
      Fail("a trace line at " + std::to_string(t) + " ms, past run " + std::to_string(sc.runUntil),
           text);
    const char* nl = static_cast<const char*>(
        std::memchr(end, '\n', size - static_cast<std::size_t>(end - trace)));
    if (nl == nullptr) Fail("a trace line without its end", text);
    at = static_cast<std::size_t>(nl - trace) + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Scenario sc;
  try {
    sc = ParseScenario("fuzz.scn", text);
  } catch (const ParseError& e) {
    if (e.where.rfind("fuzz.scn:", 0) != 0) Fail("an error without its line: " + e.where, text);
    return 0;
  }
  char* trace = nullptr;
  std::size_t traceSize = 0;
  std::FILE* out = open_memstream(&trace, &traceSize);
  if (out == nullptr) std::abort();
  RunOptions options;
  options.maxDispatches = kMaxDispatches;
  options.trace = out;
  RunRecord rec;
  std::string error;
  const int status = RunScenario(sc, options, rec, error);
  std::fclose(out);
  // A heap too small for the module's load routine is a load the platform
  // refuses, and korvan-sim says so; any other set-up failure is a fault.
  if (status == kExitRun) {
    if (sc.settings.heap.has_value() &&
        error.find("LibEntry of KORVAN returned 0") != std::string::npos) {
      std::free(trace);
      return 0;
    }
    Fail("the run could not be set up: " + error, text);
  }
  if (status == kExitStuck && rec.stopReason.empty()) Fail("stopped without a reason", text);
  if (status != 0 && status != kExitStuck) Fail("status " + std::to_string(status), text);
  if (status == 0 && rec.end < sc.runUntil) Fail("ended before its end", text);
  CheckTrace(trace, traceSize, sc, text);
  std::free(trace);
  return 0;
}
