// host.h - the emulated host's own controls, for the programs that drive it:
// tests, korvan-sim, benchmarks and examples. A library module never includes
// this; it sees only platform.h.
//
// The host is a single-threaded model of the platform: one virtual or real
// clock, timers dispatched from the message loop, windows with procedures,
// posted and sent messages, a local heap per module and a module loader.
// Every service must be called on the thread that last called Reset();
// a call from any other thread is refused by aborting with a message that
// names the service (the platform has no threads, so such a call is a
// programming error, never something to race on).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/heap_audit.h"
#include "platform/platform.h"

namespace korvan::host {

// Time inside a run: milliseconds since Reset(), never wrapping.
using Millis = std::uint64_t;

inline constexpr unsigned kMaxDispatchesPerInstant = 1'000'000;
inline constexpr unsigned kMaxLoopDepth = 64;

struct Options {
  bool realTime = false;       // real monotonic clock instead of virtual time
  DWORD startTick = 0;         // GetCurrentTime() at the start of the run
  unsigned resolution = 1;     // timer resolution in ms; 0 = ideal (virtual only);
                               // 55 = the original 54.925 ms tick
  unsigned maxTimers = 16;     // live timers beyond which SetTimer returns 0
  bool moveEveryCall = false;  // heap test mode: every heap call moves every
                               // unlocked block
  // Timer test mode: every timer callback gets a dwTime 30 s behind the
  // clock, and one that returns other than 1 stops the run (Stopped, with
  // the reason in LastError()). A callback that trusts its dwTime, or returns
  // 0, then shows.
  bool strictTimerCallbacks = false;
  // Fault injection.
  long failAllocAfter = -1;      // LocalAlloc fails once this many blocks have
                                 // been allocated (then every later call); -1 off
  Millis setTimerFailFrom = 0;   // SetTimer returns 0 for calls at run times t
  Millis setTimerFailUntil = 0;  // with from <= t < until (empty when equal)
};

// Starts a fresh run: no windows, timers, messages or pending events, the
// clock at startTick. Modules must have been freed first. Also makes the
// calling thread the host's thread.
void Reset(const Options& options = {});
const Options& GetOptions();
// Fault settings may change during a run.
void SetFailAllocAfter(long n);
void SetTimerFailSpan(Millis from, Millis until);
void SetMaxTimers(unsigned n);
void SetMoveEveryCall(bool on);

// --- Clock -----------------------------------------------------------------
Millis Now();  // run time, ms since Reset()

// --- Epoch -------------------------------------------------------------------
// A count that moves on at every Reset() and at every module's last
// FreeModule: what a driver has bound from a module stays good while the
// count is unchanged. Readable on any thread with one load.
namespace detail {
extern std::atomic<std::uint64_t> gEpoch;
}
inline std::uint64_t Epoch() { return detail::gEpoch.load(std::memory_order_acquire); }
// Checks that the caller is on the host's thread, aborting with a message
// that names `service` when it is not, and returns the epoch the check
// holds for: while Epoch() still gives that value, the calling thread needs
// no other check, and a thread that keeps it in a thread-local copy checks
// with one comparison (as the host's own services do).
std::uint64_t CheckedEpoch(const char* service);
// How many times Reset() has run: tells a new run from a module's unload.
std::uint64_t RunCount();

// --- Windows ---------------------------------------------------------------
using WindowProc = std::function<LRESULT(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)>;
HWND CreateWindow(WindowProc proc);  // nonzero handle
BOOL DestroyWindow(HWND hwnd);       // drops its pending posted messages
BOOL IsWindow(HWND hwnd);
// TRUE while the innermost procedure call in progress was reached through
// SendMessage, FALSE when it was dispatched from the posted queue.
BOOL InSendMessage();

// --- Message loop ------------------------------------------------------------
// At one instant: pending At() actions (by time, ties in order of
// registration), then posted messages first in first out, then the earliest
// due timer; after each dispatch everything is looked at again. Only when
// nothing is due does the clock move on (virtual time: jumps; real time:
// sleeps until the next timer, action or deadline).
enum class RunStatus {
  Ok,       // reached the deadline
  Stalled,  // virtual time could not advance: kMaxDispatchesPerInstant
            // dispatches at one instant
  TooDeep,  // loops nested deeper than kMaxLoopDepth
  Stopped,  // Stop() was called
};
// Timers fire on the resolution's tick grid: a timer of interval I armed at
// t first fires on the first tick at or after t + I, with no minimum added,
// and then every I on from each callback (at interval 0, on the next tick).
// Interval 0 follows the burst rule, told in docs/korvan-sim.md ("A backlog
// and period 0"): a backlog drains at one instant, and a schedule of period
// 0 gets two deliveries a tick.
//
// Runs the loop until run time `until` (work due at exactly `until`
// included). Once the clock has passed `until` the loop dispatches nothing
// more: a procedure that is busy past it finishes its call, and the loop
// then returns, however much has fallen due meanwhile. Re-entrant: a window
// procedure may call it (a nested loop), which ends at its own deadline by
// the same rule. Once a run has stalled, gone too deep or been stopped,
// every loop returns that status at once until Reset().
RunStatus RunUntil(Millis until);
RunStatus RunFor(Millis duration);  // RunUntil(Now() + duration)
// Dispatches whatever is due at the present instant, then returns (the
// deadline is the present instant, so a procedure that takes time ends it).
RunStatus RunPending();
void Stop();
std::string LastError();  // what stopped the run, in words
unsigned LoopDepth();     // loops in progress (0 outside any)
// The present procedure takes `ms`: time moves on and no loop runs.
void Busy(Millis ms);
// Runs `action` from the first loop that looks at or after run time t.
void At(Millis t, std::function<void()> action);

// --- Observation -------------------------------------------------------------
struct TimerInfo {
  WORD id;
  WORD interval;
  Millis armedAt;   // run time of the SetTimer call
  Millis nextFire;  // run time of its next callback
  TIMERPROC proc;
};
std::vector<TimerInfo> Timers();  // live timers, oldest first

// Called as the services are used, for tracing (korvan-sim --spy).
struct Spy {
  std::function<void(WORD interval, WORD result)> setTimer;
  std::function<void(WORD id)> killTimer;
  std::function<void(TIMERPROC proc, WORD id)> timerCallback;  // before the call
};
void SetSpy(Spy spy);

// --- Local heaps ---------------------------------------------------------------
using HeapAudit = korvan::HeapAudit;
// Checks the heap of a module's data segment: every handle, lock count and,
// in the checking heap, every guard mark and the free space. Never changes
// the heap.
HeapAudit AuditHeap(WORD wDataSeg);
// Copies up to `bytes` of a block's contents in the heap of a module's data
// segment to `out`, without locking or moving it: a read-only look at a
// library's records for tests. The number of bytes copied; 0 when there is
// no such heap or block.
std::size_t PeekBlock(WORD wDataSeg, HLOCAL hMem, void* out, std::size_t bytes);
// How often a heap error (bad handle, unlock of an unlocked block, corrupted
// arena) has been caught since Reset(); each is also reported on stderr.
// The retail heap catches bad handles and unlocks of unlocked blocks; it has
// no guard marks, and the move-every-call setting has no effect on it.
std::size_t HeapErrors();

// --- Modules -------------------------------------------------------------------
using HMODULE = WORD;
using FARPROC = void (*)();

// Loads a module by name (case-insensitive, e.g. "KORVAN") from the module
// path, or takes one more reference to it. Runs its load routine at the
// first load. 0 on failure, with the reason in LastError().
HMODULE LoadModule(const char* name);
// Drops one reference. At the last one: the exit procedure runs, every timer
// whose callback lies in the module is killed, the module is unmapped and its
// heap released; a later load starts from fresh static data.
BOOL FreeModule(HMODULE hModule);
// An export by upper-case name, or nullptr.
FARPROC GetProcAddress(HMODULE hModule, const char* name);
// An export by ordinal, or nullptr (ordinals 3 to 9 give nothing).
FARPROC GetProcAddress(HMODULE hModule, WORD ordinal);
WORD GetModuleDataSegment(HMODULE hModule);
int GetModuleUsage(HMODULE hModule);  // reference count; 0 when not loaded
// Where modules are looked for; default: $KORVAN_MODULE_PATH, then the
// directory of the running program, then the installed module directory
// (lib/korvan beside an installed libkorvanhost.so). Colon-separated.
void SetModulePath(const std::string& path);
// Heap size given to the load routine in place of the module definition's;
// -1 (the default) uses the definition's.
void SetHeapSizeOverride(long bytes);

}  // namespace korvan::host
