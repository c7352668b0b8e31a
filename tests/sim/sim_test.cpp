// korvan-sim as a user runs it: malformed scenarios refused with their line,
// runs that cannot go on, command-line settings, the timeline picture and
// the real-time mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Starts korvan-sim as a child process and checks its exit status, standard output and standard
// error against expected text. Write puts a scenario in the test temp directory, RunSim runs the
// program on it and collects a Result, and Lines and Event cut the trace into pieces that can be
// compared. The exit statuses checked are 0 for a finished run, 1 for a timeline file that cannot
// be written, 2 for refused input and 3 for a run stopped part way. The child gets this process's
// environment through environ. The real-time tests depend on the machine's speed, so they check
// order and bounds instead of exact times.
extern char** environ;

namespace {

// status is the exit code, or 128 plus the signal number if a signal ended the program. It is -1
// until RunSim has waited for the child. out and err hold the two streams in full, so the order of
// lines between them is lost.
struct Result {
  int status = -1;
  std::string out, err;
};

// Runs korvan-sim with `args`; `onFirstLine` is called as soon as the first
// line of standard output has arrived, while the program may still run.
Result RunSim(const std::vector<std::string>& args, void (*onFirstLine)(pid_t) = nullptr) {
  // Each stream has its own pipe, with index 0 for reading and index 1 for writing. The child gets
  // the write ends as its descriptors 1 and 2.
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  std::vector<std::string> all{KORVAN_SIM};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv holds pointers into the strings of `all`, so `all` must neither change nor go out of
  // scope before the spawn.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns an error number, not -1, so any nonzero value is a failure. It does not
  // search PATH, so KORVAN_SIM must be a path to the program.
  if (posix_spawn(&pid, KORVAN_SIM, &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its own write ends. While one stays open the pipe never reaches end
  // of file, and the loop below would wait for ever after the child has exited.
  close(outPipe[1]);
  close(errPipe[1]);
  Result r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // Counts the pipes that have not reached end of file.
  int open = 2;
  bool told = false;
  while (open > 0) {
    // Both pipes are watched together. Reading one to its end first could deadlock: the child
    // would block on the other once that pipe was full, and so never close the first.
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come without POLLIN when the child has closed an empty pipe. The read then
      // returns 0, which is how the end is noticed, so testing POLLIN alone would spin here.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so a finished pipe drops out while the
        // other is still read.
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      // The newline is looked for in all the output so far, because a line may arrive in several
      // reads. `told` keeps it to one call even if the first read brings many lines.
      if (i == 0 && !told && onFirstLine && r.out.find('\n') != std::string::npos) {
        told = true;
        // The callback runs on this thread between two reads, before RunSim has waited for the
        // child, so the pid still belongs to it.
        onFirstLine(pid);
      }
    }
  }
  int ws = 0;
  // Waiting comes after both pipes are drained. The other way round, a child with more output than
  // a pipe holds would never exit.
  waitpid(pid, &ws, 0);
  // An exit code is passed on as it is. A child ended by SIGABRT, signal 6, gives 134, which
  // cannot be confused with the statuses 0 to 3 expected here.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the
// file, so the program started next reads the whole text. A file of the same name is overwritten,
// so tests that may run side by side need different names.
std::string Write(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A final newline adds no empty element, and empty text gives an empty vector. Blank lines in the
// middle are kept and count in the size checks.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The event of a trace line, without its time.
std::string Event(const std::string& line) { return line.substr(line.find(' ') + 1); }

// --- Malformed scenarios ----------------------------------------------------

struct MalformedCase {
  // Serves both as the scenario's file name and as the suffix of the test name, so it must be
  // unique and made of letters, digits and underscores.
  const char* name;
  const char* text;  // the scenario
  int line;          // where the fault is reported
  // The expected message after the line number, in full. @FILE@ stands for the scenario's path,
  // which is known only when the test runs.
  const char* what;
};

const MalformedCase kMalformed[] = {
    {"unknown_directive", "window w\nfrobnicate 3\nrun 10\n", 2, "unknown directive 'frobnicate'"},
    {"unknown_action", "window w\nat 5 explode\nrun 10\n", 2, "unknown action 'explode'"},
    {"unknown_window_in_schedule", "window w\nat 0 schedule A v 1 0 0 10 post\nrun 10\n", 2,
     "unknown window 'v'"},
    {"unknown_window_in_on", "window w\non v 1 query\nrun 10\n", 2, "unknown window 'v'"},
    {"unknown_window_in_destroy", "window w\nat 0 destroy v\nrun 10\n", 2, "unknown window 'v'"},
    {"window_twice", "window w\nwindow w\nrun 10\n", 2, "window 'w' is already defined"},
    {"window_named_like_a_number", "window 12\nrun 10\n", 1,
     "window name '12' must not start like a number"},
    {"reused_id",
     "window w\nat 0 schedule A w 1 0 0 10 post\n# again\nat 5 schedule A w 2 0 0 10 post\nrun "
     "10\n",
     4,
     "schedule ID 'A' is already used ("
     "@FILE@:2)"},
    {"reused_id_in_on",
     "window w\non w 1 schedule A w 2 0 0 10 post\nat 0 schedule A w 1 0 0 10 post\nrun 10\n", 3,
     "schedule ID 'A' is already used ("
     "@FILE@:2)"},
    {"delete_unknown_id", "window w\nat 0 schedule A w 1 0 0 10 post\nat 5 delete B\nrun 10\n", 3,
     "unknown schedule ID 'B': no schedule action names it"},
    {"message_out_of_range", "window w\nat 0 schedule A w 0x10000 0 0 10 post\nrun 10\n", 2,
     "message 0x10000 out of range (0 to 65535)"},
    {"wparam_out_of_range", "window w\nat 0 schedule A w 1 65536 0 10 post\nrun 10\n", 2,
     "wParam 65536 out of range (0 to 65535)"},
    {"lparam_out_of_range", "window w\nat 0 schedule A w 1 0 0x100000000 10 post\nrun 10\n", 2,
     "lParam 0x100000000 out of range (-2147483648 to 0xFFFFFFFF)"},
    {"lparam_too_negative", "window w\nat 0 schedule A w 1 0 -2147483649 10 post\nrun 10\n", 2,
     "lParam -2147483649 out of range (-2147483648 to 0xFFFFFFFF)"},
    {"delay_out_of_range", "window w\nat 0 schedule A w 1 0 0 70000 post\nrun 10\n", 2,
     "delay 70000 out of range (0 to 65535)"},
    {"raw_window_out_of_range", "at 0 schedule A 0x12345 1 0 0 10 post\nrun 10\n", 1,
     "window 0x12345 out of range (0 to 65535)"},
    {"bad_flags", "window w\nat 0 schedule A w 1 0 0 10 postal\nrun 10\n", 2,
     "flags 'postal' must be post, send or a number"},
    {"not_a_number", "window w\nat 1O query\nrun 10\n", 2, "time '1O' is not a number"},
    {"handle_out_of_range", "at 0 delete-handle 0x10000\nrun 10\n", 1,
     "handle 0x10000 out of range (0 to 65535)"},
    {"time_out_of_range", "at 0x100000000 query\nrun 10\n", 1,
     "time 0x100000000 out of range (0 to 0xFFFFFFFF)"},
    {"resolution_out_of_range", "resolution 65536\nrun 10\n", 1,
     "resolution 65536 out of range (0 to 65535)"},
    {"clock_out_of_range", "clock 0x100000000\nrun 10\n", 1,
     "clock 0x100000000 out of range (0 to 0xFFFFFFFF)"},
    {"heap_out_of_range", "heap 70000\nrun 10\n", 1, "heap 70000 out of range (0 to 65535)"},
    // A negative number is out of range, not "not a number".
    {"negative_time", "at -5 query\nrun 10\n", 1, "time -5 out of range (0 to 0xFFFFFFFF)"},
    {"negative_delay", "window w\nat 0 schedule A w 1 0 0 -1 post\nrun 10\n", 2,
     "delay -1 out of range (0 to 65535)"},
    {"negative_message", "window w\nat 0 schedule A w -0x10 0 0 10 post\nrun 10\n", 2,
     "message -0x10 out of range (0 to 65535)"},
    {"negative_run", "run -1\n", 1, "time -1 out of range (0 to 0xFFFFFFFF)"},
    {"minus_alone", "at - query\nrun 10\n", 1, "time '-' is not a number"},
    {"negative_not_a_number", "at -x5 query\nrun 10\n", 1, "time '-x5' is not a number"},
    {"settimer_fails_backwards", "settimer-fails 300 100\nrun 10\n", 1,
     "settimer-fails: start 300 is after end 100"},
    {"missing_argument", "window w\nat 0 schedule A w 1 0 0 10\nrun 10\n", 2,
     "missing argument: expected 'schedule ID WIN MSG WPARAM LPARAM DELAY FLAGS'"},
    {"too_many_arguments", "at 0 query now\nrun 10\n", 1, "too many arguments: expected 'query'"},
    {"at_without_action", "at 5\nrun 10\n", 1, "'at' needs a time and an action"},
    {"setting_after_at", "window w\nat 0 query\nresolution 55\nrun 10\n", 3,
     "setting 'resolution' after an 'at': settings come first"},
    {"window_after_at", "at 0 query\nwindow w\nrun 10\n", 2,
     "setting 'window' after an 'at': settings come first"},
    {"run_missing", "window w\nat 0 query\n\n# the end\n", 2, "missing 'run T' at the end"},
    {"run_missing_empty_file", "", 1, "missing 'run T' at the end"},
    {"run_not_last", "window w\nrun 10\nat 20 query\n", 3,
     "'at' after 'run': 'run' must be the last line"},
    {"run_twice", "run 10\nrun 20\n", 2, "'run' after 'run': 'run' must be the last line"},
    // Threads are Windows's; the emulated host has one.
    {"thread", "window w\n# a second thread\nthread t\nrun 10\n", 3,
     "'thread t': the emulated host has one thread (threads run on Windows)"},
    {"window_on_thread", "thread t\nwindow w on t\nrun 10\n", 1,
     "'thread t': the emulated host has one thread (threads run on Windows)"},
    {"window_on_unknown_thread", "window w on t\nrun 10\n", 1, "unknown thread 't'"},
    {"thread_twice", "thread t\nthread t\nrun 10\n", 2, "thread 't' is already defined"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MalformedCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const MalformedCase& m, std::ostream* os) { *os << m.name; }

class Malformed : public testing::TestWithParam<MalformedCase> {};

// Each is refused with its file and line before anything runs.
TEST_P(Malformed, Refused) {
  const MalformedCase& m = GetParam();
  std::string path = Write(std::string(m.name) + ".scn", m.text);
  std::string what = m.what;
  // The marker is six characters long, and only its first occurrence is replaced. For reused_id,
  // "(@FILE@:2)" becomes the path of reused_id.scn followed by ":2)".
  if (auto at = what.find("@FILE@"); at != std::string::npos) what.replace(at, 6, path);
  Result r = RunSim({"--spy", path});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");  // nothing ran, not even the module's load
  // All of standard error is compared, so a second message after the first fault would fail the
  // test too.
  EXPECT_EQ(r.err, "korvan-sim: " + path + ":" + std::to_string(m.line) + ": " + what + "\n");
}

INSTANTIATE_TEST_SUITE_P(Scn, Malformed, testing::ValuesIn(kMalformed),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CommandLine, BadUsageIsRefusedWithStatus2) {
  std::string ok = Write("ok.scn", "run 10\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus", ok}, "korvan-sim: unknown option '--bogus' (try --help)\n"},
      {{"--resolution", "fast", ok},
       "korvan-sim: --resolution: resolution 'fast' is not a number\n"},
      {{"--resolution"}, "korvan-sim: --resolution: missing value\n"},
      {{"--settimer-fails", "5"}, "korvan-sim: --settimer-fails: missing value\n"},
      {{"--settimer-fails", "5", "x", ok},
       "korvan-sim: --settimer-fails: time 'x' is not a number\n"},
      {{"--resolution", "-3", ok},
       "korvan-sim: --resolution: resolution -3 out of range (0 to 65535)\n"},
      {{"--on", "nowhere 1 query", ok}, "korvan-sim: --on: unknown window 'nowhere'\n"},
      {{"--svg"}, "korvan-sim: --svg: missing FILE\n"},
      {{"--thread", "t", ok},
       "korvan-sim: --thread: 'thread t': the emulated host has one thread (threads run on "
       "Windows)\n"},
      {{ok, ok}, "korvan-sim: one scenario at a time ('" + ok + "' and '" + ok + "')\n"},
      {{testing::TempDir() + "/absent.scn"},
       "korvan-sim: " + testing::TempDir() +
           "/absent.scn: cannot open: No such file or directory\n"},
      {{testing::TempDir()},
       "korvan-sim: " + testing::TempDir() +
           ": a folder, not a scenario file (name a .scn file in it)\n"},
  };
  for (const Case& c : cases) {
    Result r = RunSim(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A picture that cannot be written is found out before the run.
  Result svg = RunSim({"--svg", testing::TempDir() + "/no/such/dir/t.svg", ok});
  EXPECT_EQ(svg.status, 1);
  EXPECT_EQ(svg.out, "");
  EXPECT_EQ(svg.err,
            "korvan-sim: " + testing::TempDir() +
                "/no/such/dir/t.svg: cannot write the timeline: No such file or directory\n");

  Result none = RunSim({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: korvan-sim"), std::string::npos);
}

// --- Runs that cannot go on -----------------------------------------------

TEST(Stuck, AProcedureThatPumpsOnEveryMessageNestsTooDeep) {
  // Each posted A is dispatched by the newest nested loop, which opens
  // another one.
  std::string path = Write("deep.scn",
                           "window w\n"
                           "on w 1 pump 1000\n"
                           "at 0 schedule A w 1 0 0 1 post\n"
                           "run 5000\n");
  Result r = RunSim({path});
  // Status 3 means that the run began and was stopped, so unlike with status 2 there is a trace to
  // check.
  EXPECT_EQ(r.status, 3);
  std::vector<std::string> lines = Lines(r.out);
  // An assertion that ends the test, because the lines below index into the vector.
  ASSERT_GE(lines.size(), 3u);
  // Twelve characters reach just to the dash of the arrow, so the result printed after it is left
  // open.
  EXPECT_EQ(Event(lines[0]).substr(0, 12), "schedule A -");
  EXPECT_EQ(lines[1], "1 recv w 0x0001 0x0000 0x00000000 posted FALSE");
  EXPECT_NE(r.err.find("korvan-sim: " + path + ": stopped at "), std::string::npos) << r.err;
  // The pump of 1000 ms is far longer than the period of 1 ms, so a new message arrives in every
  // loop before it can end, and the depth grows until the limit stops it.
  EXPECT_NE(r.err.find("nested deeper than 64"), std::string::npos) << r.err;
}

TEST(Stuck, VirtualTimeThatCannotAdvanceStops) {
  // Inside S's SendMessage the nested loop reaches 20, where S is due again;
  // each callback then finds the delivery in progress and re-arms with
  // interval 0, at resolution 0 at the same instant, for ever.
  std::string path = Write("stall.scn",
                           "resolution 0\n"
                           "window w\n"
                           "on w 1 schedule X w 2 0 0 100 post\n"
                           "on w 1 pump 50\n"
                           "at 0 schedule S w 1 0 0 10 send\n"
                           "run 100\n");
  Result r = RunSim({path});
  EXPECT_EQ(r.status, 3);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[1], "10 recv w 0x0001 0x0000 0x00000000 sent TRUE");
  EXPECT_EQ(Event(lines[2]).substr(0, 12), "schedule X -");
  EXPECT_NE(r.err.find("korvan-sim: " + path +
                       ": stopped at 20 ms: virtual time cannot advance: 1000000 dispatches"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("cannot advance"), r.err.rfind("cannot advance")) << r.err;
}

TEST(Stuck, AtActionsLeftUndoneAreCountedWithStatus4) {
  // w's procedure is busy from 1 to 11, across the end at 8: the query due
  // at 5 is never reached; the one at 20 was never due.
  std::string path = Write("undone.scn",
                           "window w\n"
                           "on w 1 busy 10\n"
                           "at 0 schedule A w 1 0 0 1 send\n"
                           "at 5 query\n"
                           "at 20 query\n"
                           "run 8\n");
  Result r = RunSim({"--no-summary", path});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "0 schedule A -> 0x0004\n1 recv w 0x0001 0x0000 0x00000000 sent TRUE\n");
  EXPECT_EQ(r.err, "korvan-sim: " + path +
                       ": 1 of the 2 'at' actions due by the end (8 ms) were left undone, as the "
                       "run ended before it reached them; give it more time (a later 'run') or "
                       "fewer actions at once\n");
}

// --- The end of a run ---------------------------------------------------------

// Procedures busier than their periods, a nested loop busier than its
// length and a procedure busy across the end: at every resolution the run
// ends, and no line carries a time after the end.
class RunEnd : public testing::TestWithParam<const char*> {};

TEST_P(RunEnd, NoLineComesAfterTheEnd) {
  const std::string scn = std::string(KORVAN_SOURCE) + "/tests/sim/scenarios/deadline.scn";
  Result r = RunSim({"--resolution", GetParam(), scn});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  // Makes sure that the loop below has lines to look at, since it would pass on an empty trace.
  ASSERT_GE(lines.size(), 5u);
  // stoull reads the digits at the start of the line and stops at the space. It throws on a line
  // that does not start with a number, which also fails the test.
  for (const std::string& line : lines) EXPECT_LE(std::stoull(line), 100u) << line;
  EXPECT_NE(r.err.find("deadline.scn, 1"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Resolutions, RunEnd, testing::Values("0", "1", "55"),
                         [](const auto& p) { return "R" + std::string(p.param); });

// --- Period 0 ------------------------------------------------------------------

// Whether run time t is a tick instant at `resolution` (1 or 55).
bool IsTick(unsigned long long t, unsigned resolution) {
  if (resolution != 55) return t % resolution == 0;
  const unsigned long long k = (t * 1000 + 54924) / 54925;
  return k * 54925 / 1000 == t;
}

// How many times w got Z (0x400), by run time.
std::map<unsigned long long, unsigned> ZAt(const std::string& out) {
  std::map<unsigned long long, unsigned> zAt;
  for (const std::string& line : Lines(out))
    if (line.find(" recv w 0x0400 ") != std::string::npos) ++zAt[std::stoull(line)];
  return zAt;
}

// Runs `body` at `resolution`, from a scenario file called `name`.
Result RunAt(unsigned resolution, const std::string& name, const std::string& body) {
  const std::string r = std::to_string(resolution);
  return RunSim({"--no-summary", Write(name + "-" + r + ".scn", "resolution " + r + "\n" + body)});
}

// P's procedure schedules Z (period 0) and pumps for 10 ms; the callback in
// that loop finds a delivery in progress and delivers nothing, which spends
// P's burst. When P's callback re-arms at the loop's end, Z waits for the
// tick: at most two deliveries of Z a tick, at every resolution.
class PeriodZero : public testing::TestWithParam<unsigned> {};

TEST_P(PeriodZero, ABurstSpentInANestedLoopStaysSpent) {
  const unsigned resolution = GetParam();
  Result r = RunAt(resolution, "spent-nested",
                   "window w\n"
                   "on w 0x4FE schedule Z w 0x400 0 0 0 post\n"
                   "on w 0x4FE pump 10\n"
                   "at 0 schedule P w 0x4FE 0 0 30 send\n"
                   "run 200\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Each Z comes on a tick (the spent burst's re-arm waits for one), at most
  // twice on each.
  const std::map<unsigned long long, unsigned> zAt = ZAt(r.out);
  ASSERT_FALSE(zAt.empty()) << r.out;
  for (const auto& [t, count] : zAt) {
    EXPECT_TRUE(IsTick(t, resolution)) << "Z at " << t << "\n" << r.out;
    EXPECT_LE(count, 2u) << "Z at " << t << "\n" << r.out;
  }
  EXPECT_EQ(zAt.begin()->first, resolution == 1 ? 40u : 109u) << r.out;
}

// P comes due on every tick beside Z (period 0), and its posted procedure
// schedules Y: each ScheduleMessage re-arms with 0 from outside any callback
// while the tick's burst goes on (Z once, P once). That 0 continues the
// burst, so Z's repeat spends it: Z twice a tick, not twice more per call.
TEST_P(PeriodZero, AClientsZeroWithinTheTickGoesOnWithItsBurst) {
  const unsigned resolution = GetParam();
  Result r = RunAt(resolution, "client-zero",
                   "window w\n"
                   "on w 0x4FE schedule Y w 0x401 0 0 60000 post\n"
                   "at 0 schedule Z w 0x400 0 0 0 post\n"
                   "at 0 schedule P w 0x4FE 0 0 1 post\n"
                   "run 200\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<unsigned long long, unsigned> want;
  unsigned ticksAfterStart = 0;
  for (unsigned long long t = 0; t <= 200; ++t) {
    if (!IsTick(t, resolution)) continue;
    want[t] = 2;
    ticksAfterStart += t != 0;
  }
  EXPECT_EQ(ZAt(r.out), want) << r.out;
  unsigned schedules = 0;
  for (const std::string& line : Lines(r.out))
    schedules += line.find(" schedule Y ") != std::string::npos;
  EXPECT_EQ(schedules, ticksAfterStart) << "P's procedure scheduled on every tick after 0\n"
                                        << r.out;
}

// P's posted procedure schedules Z (period 0) in the burst of P's tick and
// is then busy past the tick: Z's timer, armed as that burst's next
// callback, fires late and starts a burst of its own, so Z comes twice then,
// not three times.
TEST_P(PeriodZero, ABurstsNextCallbackHeldPastItsTickStartsItsOwn) {
  const unsigned resolution = GetParam();
  const unsigned first = resolution == 1 ? 1u : 54u;
  Result r = RunAt(resolution, "late-next",
                   "window w\n"
                   "on w 0x4FE schedule Z w 0x400 0 0 0 post\n"
                   "on w 0x4FE delete P\n"
                   "on w 0x4FE busy 100\n"
                   "at 0 schedule P w 0x4FE 0 0 " +
                       std::to_string(first) +
                       " post\n"
                       "run " +
                       std::to_string(first + 100) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::map<unsigned long long, unsigned> want = {{first + 100, 2}};
  EXPECT_EQ(ZAt(r.out), want) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Resolutions, PeriodZero, testing::Values(1u, 55u),
                         [](const auto& p) { return "R" + std::to_string(p.param); });

TEST(Stuck, ARunWhoseTraceWouldGoOnWithoutEndStops) {
  // A period of 0 on the 1 ms tick: one delivery every millisecond for 49
  // days.
  std::string path = Write("endless.scn",
                           "resolution 1\n"
                           "window w\n"
                           "at 0 schedule A w 1 0 0 0 post\n"
                           "run 4294967295\n");
  Result r = RunSim({"--no-summary", "--max-dispatches", "1000", path});
  EXPECT_EQ(r.status, 3);
  std::vector<std::string> lines = Lines(r.out);
  // A dispatch is not the same as a trace line: a limit of 1000 dispatches leaves more than 400
  // lines but fewer than 1000.
  EXPECT_GT(lines.size(), 400u);
  EXPECT_LT(lines.size(), 1000u);
  EXPECT_NE(r.err.find("korvan-sim: " + path + ": stopped at "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("more than 1000 dispatches"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--max-dispatches"), std::string::npos) << r.err;

  // Within the limit, the run is the same as with none.
  std::string shorter = Write("short.scn",
                              "resolution 1\n"
                              "window w\n"
                              "at 0 schedule A w 1 0 0 0 post\n"
                              "run 200\n");
  Result limited = RunSim({"--max-dispatches", "1000", shorter});
  // A limit of 0 means no limit, so this run is the reference for the limited one.
  Result unlimited = RunSim({"--max-dispatches", "0", shorter});
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(limited.out, unlimited.out);
  // One schedule line, then two deliveries at each of the 201 ticks from 0 to 200: 1 + 2 * 201 =
  // 403.
  EXPECT_EQ(Lines(limited.out).size(), 403u) << "two deliveries a tick, 0 to 200";
}

TEST(CommandLine, VersionAndHelp) {
  Result v = RunSim({"--version"});
  EXPECT_EQ(v.status, 0);
  // KORVAN_VERSION must be a string literal, since it is joined to its neighbours at compile time.
  EXPECT_EQ(v.out, "korvan-sim " KORVAN_VERSION "\n");
  Result h = RunSim({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("--max-dispatches N"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("--version"), std::string::npos) << h.out;
  // The test never writes x.scn, yet the message is about the option: its value is checked before
  // the scenario is opened.
  Result bad = RunSim({"--max-dispatches", "many", "x.scn"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "korvan-sim: --max-dispatches: 'many' is not a count\n");
}

// --- Settings and output ------------------------------------------------------

TEST(CommandLine, SettingsOverrideTheFile) {
  std::string two = std::string(KORVAN_EXAMPLES) + "/two-schedules.scn";
  Result ideal = RunSim({"--no-summary", two});
  Result tick = RunSim({"--no-summary", "--resolution", "55", two});
  ASSERT_EQ(ideal.status, 0);
  ASSERT_EQ(tick.status, 0);
  // At 55 ms ticks A's first delivery comes at the tick after 100.
  EXPECT_NE(ideal.out.find("\n100 recv main 0x0400"), std::string::npos);
  // The newline before the time anchors it to the start of a line, so a time that merely ends in
  // 100, such as 1100, does not match. The delivery is printed at 109, not at the 110 that two
  // whole steps of 55 from 0 would give.
  EXPECT_EQ(tick.out.find("\n100 recv"), std::string::npos);
  EXPECT_NE(tick.out.find("\n109 recv main 0x0400"), std::string::npos) << tick.out;

  // A reaction from the command line, for the file's window.
  std::string path = Write("bare.scn", "window w\nat 0 schedule A w 7 0 0 100 send\nrun 250\n");
  // Naming w again with --window is accepted, though a second `window w` inside a file is an
  // error. The clock starts 16 counts below the 32-bit wrap, and the trace times still count from
  // the start of the run.
  Result r =
      RunSim({"--no-summary", "--window", "w", "--on", "w 7 query", "--clock", "0xFFFFFFF0", path});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  // With a period of 100 and an end at 250 there are deliveries at 100 and 200, each followed by
  // its query. With the schedule line that makes 1 + 2 * 2 = 5.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[1], "100 recv w 0x0007 0x0000 0x00000000 sent TRUE");
  // The query is made inside a sent delivery, so it answers TRUE. In the real-time test below a
  // query outside any delivery answers FALSE.
  EXPECT_EQ(lines[2], "100 query -> TRUE");
  EXPECT_EQ(lines[4], "200 query -> TRUE");
}

TEST(Summary, CountsIntervalsAndLateness) {
  Result r = RunSim({std::string(KORVAN_EXAMPLES) + "/slow-procedure.scn"});
  ASSERT_EQ(r.status, 0);
  // F: 11 deliveries; longest gap 150 -> 320; 120 ms late at worst.
  EXPECT_NE(r.err.find("F          main           50 post     11"), std::string::npos) << r.err;
  // The gap is 320 - 150 = 170. With a period of 50 the delivery was due at 200, so it came 320 -
  // 200 = 120 ms late, which the next check looks for.
  EXPECT_NE(r.err.find("/170"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/+120"), std::string::npos) << r.err;
  // The padding between columns is part of the expected text, so a change to the summary's layout
  // has to be made here as well.
  EXPECT_NE(r.err.find("S          slow          200 send      5         200.0/200"),
            std::string::npos)
      << r.err;
}

// The search goes on one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(Timeline, HasAMarkPerDeliveryAndTheHoldUps) {
  std::string svg = testing::TempDir() + "/demo.svg";
  Result r = RunSim({"--no-summary", "--svg", svg, std::string(KORVAN_EXAMPLES) + "/demo.scn"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(svg);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // rfind with position 0 can match only at the very start, so this tests a prefix. It must hold
  // before the next line, where substr would throw on text shorter than seven characters.
  ASSERT_EQ(s.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_EQ(s.substr(s.size() - 7), "</svg>\n");
  // The picture is checked against the trace of the same run, so these two counts follow the
  // example if it changes. The fixed counts below have to be updated by hand.
  EXPECT_EQ(Count(s, "class=\"delivery posted\""), Count(r.out, " posted "));
  EXPECT_EQ(Count(s, "class=\"delivery sent\""), Count(r.out, " sent "));
  EXPECT_EQ(Count(s, "class=\"lane\""), 4u);
  EXPECT_EQ(Count(s, "class=\"deletion\""), 2u);
  EXPECT_EQ(Count(s, "class=\"band busy\""), 1u);

  std::string nested = testing::TempDir() + "/nested.svg";
  r = RunSim({"--no-summary", "--svg", nested, std::string(KORVAN_EXAMPLES) + "/nested-loop.scn"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in2(nested);
  std::stringstream text2;
  text2 << in2.rdbuf();
  EXPECT_EQ(Count(text2.str(), "class=\"band loop\""), 1u);
}

// --- Real time ------------------------------------------------------------------

pid_t g_stillRunning = 0;

TEST(RealTime, PrintsEachLineAsItHappensInOrder) {
  std::string path = Write("live.scn",
                           "window w\n"
                           "on w 2 delete B\n"
                           "at 0 schedule A w 1 0 0 60 post\n"
                           "at 0 schedule B w 2 0 0 150 send\n"
                           "at 400 query\n"
                           "run 600\n");
  auto start = std::chrono::steady_clock::now();
  // RunSim takes a plain function pointer, so the lambda cannot capture anything and hands its
  // finding back through g_stillRunning.
  Result r = RunSim({"--realtime", "--no-summary", path}, [](pid_t pid) {
    // The first line (the schedule call at 0) is out long before the run's
    // 600 ms are over.
    int ws;
    // With WNOHANG waitpid returns 0 while the child is running and leaves it to be waited for
    // later by RunSim. Any other answer stores 0, which fails the check below.
    g_stillRunning = waitpid(pid, &ws, WNOHANG) == 0 ? pid : 0;
  });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(g_stillRunning, 0) << "the first line came only at the end";
  // Only a lower bound is certain: starting the program and a loaded machine add to the 600 ms.
  EXPECT_GE(took, std::chrono::milliseconds(600));

  std::vector<std::string> lines = Lines(r.out);
  std::vector<std::string> events;
  unsigned long long last = 0;
  for (const std::string& l : lines) {
    unsigned long long t = std::stoull(l.substr(0, l.find(' ')));
    // Equal times are allowed, because several events can fall in the same millisecond.
    EXPECT_GE(t, last) << l;
    last = t;
    events.push_back(Event(l));
  }
  // A posted every 60 ms, B once (its procedure deletes it); times as
  // measured, so only the order is fixed, and nothing comes early.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0].substr(0, 12), "schedule A -");
  EXPECT_EQ(events[1].substr(0, 12), "schedule B -");
  std::size_t recvA = 0, recvB = 0, queries = 0;
  for (std::size_t i = 2; i < events.size(); ++i) {
    const std::string& e = events[i];
    unsigned long long t = std::stoull(lines[i].substr(0, lines[i].find(' ')));
    if (e == "recv w 0x0001 0x0000 0x00000000 posted FALSE") {
      ++recvA;
      // recvA has just been raised, so the third delivery, for example, must not come before 180.
      EXPECT_GE(t, 60 * recvA) << lines[i];
    } else if (e == "recv w 0x0002 0x0000 0x00000000 sent TRUE") {
      ++recvB;
      EXPECT_GE(t, 150u);
      ASSERT_LT(i + 1, events.size());
      // The reaction's line follows its delivery directly, with no other event between them.
      EXPECT_EQ(events[i + 1], "delete B -> TRUE");
    } else if (e == "query -> FALSE") {
      ++queries;
      EXPECT_GE(t, 400u);
    } else {
      // The only kind of line left is B's deletion, which the loop meets again one step after the
      // branch above has checked it.
      EXPECT_EQ(e, "delete B -> TRUE");
    }
  }
  EXPECT_EQ(recvB, 1u);
  EXPECT_EQ(queries, 1u);
  // 600 / 60 allows at most 10 deliveries. The lower bound of 6 leaves room for a machine that
  // falls behind.
  EXPECT_GE(recvA, 6u);
  EXPECT_LE(recvA, 10u);
}

// A real-time run at resolution 0 runs at 1 ms, and its summary says so; a
// busy procedure is told of on standard error as it starts, and the trace
// keeps its lines as they are. The delete comes late enough that a loaded
// machine still makes the first delivery before it.
TEST(RealTime, SaysWhatRanAndWhenAProcedureIsBusy) {
  std::string path = Write("busy.scn",
                           "resolution 0\n"
                           "window w\n"
                           "on w 1 busy 60\n"
                           "at 0 schedule A w 1 0 0 40 post\n"
                           "at 250 delete A\n"
                           "at 300 busy 30\n"
                           "run 350\n");
  Result r = RunSim({"--realtime", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("real time uses 1 ms"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("korvan-sim: " + path + ", "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" ms in real time on the emulated host, resolution 1\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("resolution 0"), r.err.find("resolution 0 (ideal timing)")) << r.err;
  const std::string said[] = {
      " ms: the procedure of w is busy for 60 ms; nothing is delivered until it is done\n",
      " ms: the program is busy for 30 ms; nothing is delivered until it is done\n",
  };
  for (const std::string& s : said) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
  for (const std::string& line : Lines(r.out)) {
    EXPECT_EQ(line.find("busy"), std::string::npos) << line;
  }
}

// --- Both hosts held against each other (--compare) --------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  if (at == std::string::npos) return "(" + from + " not found)";
  return s.replace(at, from.size(), to);
}

// The emulated host's saved trace of `scenario` passed off as a Windows
// run: what the two hosts would print if they agreed exactly. The file is
// the test's own, since CTest runs the tests side by side.
std::string AsWindows(const std::string& scenario, const std::vector<std::string>& settings = {}) {
  const std::string saved = testing::TempDir() + "/" +
                            testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
                            std::filesystem::path(scenario).filename().string() + ".emulated.trace";
  std::vector<std::string> args = settings;
  args.insert(args.end(), {"--no-summary", "--save-trace", saved, scenario});
  Result r = RunSim(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string t = ReadFile(saved);
  const auto host = t.find("# host emulated, resolution ");
  return t.replace(host, t.find('\n', host) - host, "# host windows");
}

struct BadTraceCase {
  const char* name;
  const char* scenario;  // in examples/
  std::string trace;     // the saved trace given to --compare
  int line;              // of the trace, or (negative) of the scenario
  const char* what;
};

// Each is refused with status 2 and its file and line before anything runs,
// and no picture, not even part of one, is left behind.
TEST(Compare, BadInputIsRefusedWithItsLineAndNothingDrawn) {
  const std::string ex = KORVAN_EXAMPLES;
  const std::string slow = AsWindows(ex + "/slow-procedure.scn");
  const std::string cut = slow.substr(0, slow.find("# status"));
  const BadTraceCase cases[] = {
      {"another_scenario", "nested-loop.scn", slow, 2,
       "a trace of another scenario: slow-procedure.scn 0x"},
      {"cut_in_a_line", "slow-procedure.scn", slow.substr(0, slow.size() / 2), 0,
       "the last line is cut short (no end of line): the trace was not written whole"},
      {"cut_at_a_line", "slow-procedure.scn", cut, 0,
       "the trace ends before its last line, '# status N': it was cut short, or its run did not "
       "end"},
      {"newer_format", "slow-procedure.scn", Replace(slow, "trace 1\n", "trace 2\n"), 1,
       "a trace of format 2, newer than this korvan-sim reads (1): compare it with the korvan-sim "
       "that wrote it"},
      {"not_a_trace", "slow-procedure.scn", "0 schedule F -> 0x0004\n", 1,
       "not a saved trace of korvan-sim (its first line is '# korvan-sim trace N'; korvan-sim "
       "--save-trace FILE SCENARIO writes one)"},
      {"this_hosts_own", "slow-procedure.scn",
       Replace(slow, "# host windows", "# host emulated, resolution 1"), 3,
       "a trace of the emulated host, where this program runs: --compare takes the other host's "
       "trace of the scenario"},
      {"bad_line", "slow-procedure.scn",
       Replace(slow, "50 recv main 0x0400 0x0000", "50 recv main 0x400 0x0000"), 6,
       "not a trace line: '50 recv main 0x400 0x0000 0x00000000 posted FALSE'"},
      {"resolution_55", "tick55.scn", slow, -22,
       "setting 'resolution' is the emulated host's: KORVAN.DLL cannot honour it (its due times "
       "fall on whole milliseconds, as at resolution 1), so the other host has no run of it to "
       "compare"},
      {"fault_setting", "full-heap.scn", slow, -19,
       "setting 'fail-alloc-after' is the emulated host's: KORVAN.DLL cannot honour it (its "
       "LocalAlloc and SetTimer are its own host's, which no client reaches), so the other host "
       "has no run of it to compare"},
  };
  for (const BadTraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = Write(std::string(c.name) + ".trace", c.trace);
    const std::string scn = ex + "/" + c.scenario;
    const std::string svg = testing::TempDir() + "/" + c.name + ".svg";
    std::remove(svg.c_str());
    Result r = RunSim({"--compare", trace, "--svg", svg, scn});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    int line = c.line;
    if (line == 0)
      line = static_cast<int>(std::count(c.trace.begin(), c.trace.end(), '\n')) +
             (c.trace.back() == '\n' ? 0 : 1);
    const std::string where =
        line < 0 ? scn + ":" + std::to_string(-line) : trace + ":" + std::to_string(line);
    EXPECT_EQ(r.err.rfind("korvan-sim: " + where + ": " + c.what, 0), 0u) << r.err;
    EXPECT_FALSE(Exists(svg));
    EXPECT_FALSE(Exists(svg + ".part"));
  }
}

std::size_t Rows(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : Lines(out)) n += line.find(text) != std::string::npos;
  return n;
}

// Two runs that agree exactly match one to one; a delivery moved 30 ms and
// one removed are marked, each with its kind, in the text and the picture;
// a result that differs breaks a rule, and the status says so.
// A delivery due at the very end, whose procedure deletes its schedule, is
// one a measured clock may put past `run`: the other host then ends with the
// schedule running, and the runs still agree. Further from the end, a
// schedule running on one host and deleted on the other is a difference.
TEST(Compare, ADeleteByADeliveryAtTheEndMayBeMissingOnTheOtherHost) {
  const std::string scenario = Write("end-delete.scn",
                                     "window w\n"
                                     "on w 0x0402 delete S\n"
                                     "at 10 schedule S w 0x0402 0 0 390 send\n"
                                     "run 400\n");
  const std::string same = AsWindows(scenario);
  std::string past = Replace(same, "400 recv w 0x0402 0x0000 0x00000000 sent TRUE\n", "");
  past = Replace(past, "400 delete S -> TRUE\n", "");
  past = Replace(past, "# schedule S deleted at 400 in a delivery", "# schedule S running");
  Result r = RunSim({"--compare", Write("end-delete.trace", past), scenario});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  const std::string early = Write("early-delete.scn",
                                  "window w\n"
                                  "on w 0x0402 delete S\n"
                                  "at 10 schedule S w 0x0402 0 0 300 send\n"
                                  "run 400\n");
  std::string missing = Replace(AsWindows(early), "# schedule S deleted at 310 in a delivery",
                                "# schedule S running");
  r = RunSim({"--compare", Write("early-delete.trace", missing), early});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("korvan-sim: the runs differ: end of S: emulated host 'deleted at 310 in a "
                       "delivery', Windows 'running'"),
            std::string::npos)
      << r.out;
}

TEST(Compare, MarksAPlantedDifferenceWithItsKind) {
  const std::string two = std::string(KORVAN_EXAMPLES) + "/two-schedules.scn";
  const std::vector<std::string> res1 = {"--resolution", "1"};
  const std::string same = AsWindows(two, res1);
  const std::string svg = testing::TempDir() + "/compare.svg";

  Result r =
      RunSim({"--resolution", "1", "--compare", Write("same.trace", same), "--svg", svg, two});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n7 matched within 20 ms, 0 more than 20 ms apart, 0 only on the emulated "
                       "host, 0 only on Windows\nkorvan-sim: the runs agree"),
            std::string::npos)
      << r.out;
  std::string s = ReadFile(svg);
  EXPECT_EQ(Count(s, "class=\"delivery matched\""), 7u);
  EXPECT_EQ(Count(s, "class=\"join matched\""), 7u);

  // A's delivery at 300 moved to 330, the one at 400 gone.
  std::string planted = Replace(same, "\n300 recv main 0x0400", "\n330 recv main 0x0400");
  planted = Replace(planted, "400 recv main 0x0400 0x0000 0x00000000 posted FALSE\n", "");
  r = RunSim(
      {"--resolution", "1", "--compare", Write("planted.trace", planted), "--svg", svg, two});
  EXPECT_EQ(r.status, 0) << r.out << r.err;  // one fewer is within the allowance
  EXPECT_EQ(Rows(r.out,
                 "       300      330    +30  more than 20 ms apart: times on Windows are "
                 "measured, and lateness is not made up (docs/windows.md, \"Timer rules\")"),
            1u)
      << r.out;
  EXPECT_EQ(Rows(r.out,
                 "       400        -         only on the emulated host: no documented "
                 "reason"),
            1u)
      << r.out;
  EXPECT_NE(r.out.find("\n5 matched within 20 ms, 1 more than 20 ms apart, 1 only on the emulated "
                       "host, 0 only on Windows\n"),
            std::string::npos)
      << r.out;
  s = ReadFile(svg);
  EXPECT_EQ(Count(s, "class=\"delivery apart\""), 1u);
  EXPECT_EQ(Count(s, "class=\"join apart\""), 1u);
  EXPECT_EQ(Count(s, "class=\"delivery only-emulated\""), 1u);
  EXPECT_EQ(Count(s, "class=\"delivery only-windows\""), 0u);
  EXPECT_EQ(Count(s, "class=\"delivery matched\""), 5u);
  for (const char* kind : {"matched", "apart", "only-emulated", "only-windows"}) {
    EXPECT_EQ(Count(s, "class=\"legend " + std::string(kind) + "\""), 1u) << kind;
  }
  EXPECT_NE(s.find("only on the emulated host, emulated host 400; no documented reason"),
            std::string::npos);

  // A handle that differs breaks the rule that results agree exactly.
  r = RunSim(
      {"--resolution", "1", "--compare",
       Write("result.trace", Replace(same, "0 schedule B -> 0x0008", "0 schedule B -> 0x000C")),
       two});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\nkorvan-sim: the runs differ: result 1 of 'schedule B': emulated host "
                       "0x0008 (line 2), Windows 0x000C ("),
            std::string::npos)
      << r.out;
}

}  // namespace
