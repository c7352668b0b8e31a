// handover_record.h - what the library keeps for one window thread of this
// process that it hands sent deliveries to, and every change of it as a
// named transition: work handed over, carrier sent, carrier taken, delivery
// begun and ended, the library's turn, a schedule forgotten, the carrier's
// window gone, the library's own window made on the thread and lost, unhook
// asked and proved. The thread found ended drops the
// record, and with it everything it held (its frames in the hook's code
// among them). The record decides; the hand-over (handover.cpp) does what
// it says with the system, inside the library lock.
//
// Plain C++ on the platform's types, so that its table of states and
// transitions runs on every host (tests/host/handover_record_test.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace korvan::win {

// No carrier goes to a thread within this long after a carrier's deliveries
// on it have returned, when work came meanwhile for a schedule whose delivery
// had begun in them: a thread whose procedure is slower than its period
// would otherwise take one carrier after another inside the same
// PeekMessage or GetMessage and never get back to its own loop. A thread
// that keeps up with every schedule has nothing of that kind left and is
// spared the gap.
inline constexpr std::uint64_t kCarrierGapMs = 1;

// One sent delivery handed over: the schedule (0 when not known), the
// window and the message.
struct Work {
  HLOCAL schedule;
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

enum class CarrierState : std::uint8_t {
  None,  // no carrier on its way and none owed
  Owed,  // for the library's thread to send, on its next turn that may
  Sent,  // on its way to carrierWindow
};

// The thread's frames in the library's code, its hook or its window's
// procedure: counted by that code itself, outside the lock (a client's
// every sent message passes the hook), in a cell that keeps its address
// while the record moves.
struct HookFrames {
  std::atomic<std::int32_t> count{0};
};
inline void EnterHook(HookFrames& frames) { frames.count.fetch_add(1); }
inline void LeaveHook(HookFrames& frames) { frames.count.fetch_sub(1); }

// What a WM_NULL that the hook sees is. The library's carrier carries the
// registered mark in wParam and this copy's own tag in lParam: a carrier of
// another copy of the library in the process, or any other WM_NULL, is
// passed on to the older hooks.
enum class CarrierKind : std::uint8_t { Own, NotOwn };
inline CarrierKind KindOf(UINT message, WPARAM wParam, LPARAM lParam, UINT mark, LPARAM tag) {
  const bool own = message == 0 /* WM_NULL */ && mark != 0 && wParam == mark && lParam == tag;
  return own ? CarrierKind::Own : CarrierKind::NotOwn;
}

// What the caller does after a transition: send a carrier now to `window`,
// and whether to wake the library's thread (it owes one).
struct HandOverStep {
  bool sendCarrier = false;
  HWND window{};
  bool wakeLibraryThread = false;
};

// `List` is a growable list of Work: begin(), end(), size(), empty(),
// front(), pop_front(), erase_if(pred), release(), and push_back() that
// returns false when it has no room; taking the front costs the same however
// long the list is. `Marks` is a set of schedules: contains(), erase(),
// clear(), release(), and insert() that returns false when it has no room.
template <class List, class Marks>
struct HandOverRecord {
  List pending;   // at most one piece per schedule
  Marks waiting;  // the schedules whose work is in `pending`, so that a hand-over need not look
  Marks begun;    // the schedules whose delivery began since the carrier was taken
  bool behind = false;  // work came meanwhile for one of them: the thread is behind its period
  CarrierState carrier = CarrierState::None;
  HWND carrierWindow{};  // where the carrier went or goes; the last window it went to
  std::uint64_t carrierNotBeforeMs = 0;
  bool running = false;  // a delivery taken and not yet returned
  bool hooked = false;   // the library's hook is on the thread
  // The library's own window on the thread, whose procedure takes the
  // carriers in place of the hook; none until the hook has made it.
  HWND libraryWindow{};
  bool windowAsked = false;  // made or refused while the library's thread runs: asked once
  HWND heldWindow{};         // see HoldWindow
  std::uintptr_t proof = 0;  // the unhook's proof awaited from it, 0 when none
  HookFrames* frames = nullptr;

  // Work handed over: taken unless that schedule's work already waits (or
  // there is no room). A carrier goes now, from a thread other than the
  // window's, unless a delivery runs on the thread or its gap has not passed:
  // then it is owed, and the library's thread is woken for it unless the
  // caller is that thread (it serves the hand-over on this very turn) or a
  // delivery runs (its end wakes it). `carrierWindowAlive` says whether the
  // window a carrier went to is still there: one sent to a window destroyed
  // since is lost with it.
  HandOverStep HandOver(const Work& work, bool onWindowsThread, bool onLibraryThread,
                        bool carrierWindowAlive, std::uint64_t nowMs, bool& taken) {
    if (carrier == CarrierState::Sent && !carrierWindowAlive) carrier = CarrierState::None;
    taken = Take(work);
    if (taken && work.schedule != 0 && begun.contains(work.schedule)) behind = true;
    if (pending.empty() || carrier != CarrierState::None) return {};
    if (!onWindowsThread && CarrierMayGo(nowMs)) {
      carrierWindow = CarrierTarget(work.hwnd);
      return {true, carrierWindow, false};
    }
    Owe(CarrierTarget(pending.front().hwnd));
    return {false, {}, !running && !onLibraryThread};
  }

  // The carrier the step asked for went (or could not).
  void CarrierSent(bool sent) {
    carrier = sent ? CarrierState::Sent : CarrierState::None;
    if (!sent) carrierWindow = {};
  }

  // The thread received its own carrier: the work that is pending now is
  // what this carrier takes, one delivery after another. Inside a delivery
  // (a message loop that its procedure runs) it takes none: the outer
  // delivery takes it once it has returned.
  std::size_t TakeCarrier() {
    if (running) return 0;
    carrier = CarrierState::None;  // what it takes, an owed one would have come for
    return pending.size();
  }

  // The delivery begins: its work leaves the table. A delete from now on
  // does not take it back.
  Work BeginDelivery() {
    const Work work = pending.front();
    pending.pop_front();
    if (work.schedule != 0) waiting.erase(work.schedule);
    if (work.schedule != 0 && !begun.insert(work.schedule)) behind = true;  // not known: the gap
    running = true;
    return work;
  }
  void EndDelivery(std::uint64_t nowMs) {
    running = false;
    carrierNotBeforeMs = nowMs + kCarrierGapMs;
  }

  // The carrier's deliveries have all returned: leftovers (work handed over
  // meanwhile) owe a carrier, which the library's thread sends (this is the
  // window's own thread), after the gap only if the thread is behind. It is
  // woken for an owed carrier, and when its end waits for this thread's work.
  HandOverStep AfterDeliveries(bool libraryThreadAwaitsEnd) {
    if (!behind) carrierNotBeforeMs = 0;
    behind = false;
    begun.clear();
    if (!pending.empty() && carrier == CarrierState::None) Owe(CarrierTarget(pending.front().hwnd));
    return {false, {}, carrier == CarrierState::Owed || libraryThreadAwaitsEnd};
  }

  // The hook made the library's window on its thread, which takes its hook
  // off: carriers go to the window from now on. One on its way to a window
  // of the client's reaches no hook now, so it is owed again (this is the
  // window's own thread).
  HandOverStep WindowMade(HWND made) {
    libraryWindow = made;
    hooked = false;
    if (carrier == CarrierState::Sent) carrier = CarrierState::Owed;
    if (carrier == CarrierState::Owed) carrierWindow = made;
    return {false, {}, carrier == CarrierState::Owed};
  }

  // The hook took itself off to make the library's window and could not
  // (a WH_CBT hook refused it): it is on again (`on`), and a carrier that
  // went meanwhile may have found none, so it is owed again. Without the
  // hook a carrier would reach nothing: the next hand-over hooks the thread
  // and sends one of its own.
  HandOverStep HookedAgain(bool on) {
    hooked = on;
    if (carrier != CarrierState::None) carrier = on ? CarrierState::Owed : CarrierState::None;
    return {false, {}, carrier == CarrierState::Owed};
  }

  // The library's window is gone (the client destroyed it): the thread goes
  // back to the hook, which the caller installs again, and a carrier on its
  // way is lost with the window. The next hand-over sends one of its own.
  void WindowLost() {
    libraryWindow = {};
    windowAsked = false;
    if (carrier == CarrierState::Sent) carrier = CarrierState::None;
    if (carrier == CarrierState::Owed && !pending.empty()) carrierWindow = pending.front().hwnd;
  }

  // The library's turn, due timers or not: an owed carrier goes once no
  // delivery runs and the gap has passed. `serveAtMs` is lowered to the
  // gap's end when it waits for that (a running delivery's end wakes it).
  HandOverStep Turn(std::uint64_t nowMs, std::uint64_t& serveAtMs) const {
    if (carrier != CarrierState::Owed || running) return {};
    if (CarrierMayGo(nowMs)) return {true, carrierWindow, false};
    if (serveAtMs == 0 || carrierNotBeforeMs < serveAtMs) serveAtMs = carrierNotBeforeMs;
    return {};
  }

  // The schedule was deleted: its work that no delivery has taken goes.
  void Forget(HLOCAL schedule) {
    pending.erase_if([&](const Work& work) { return work.schedule == schedule; });
    if (schedule != 0) waiting.erase(schedule);
    if (schedule != 0) begun.erase(schedule);
    if (pending.empty() && carrier == CarrierState::Owed) carrier = CarrierState::None;
  }

  // The library's thread is about to end: its hook comes off, or its
  // window's procedure is given back. A carrier on its way reaches neither
  // now, and one owed would reach neither (the next hand-over sends one of
  // its own). Returns the window to send the proof to: the library's window,
  // else the last one a carrier went to.
  HWND Unhook() {
    const HWND proveAt = libraryWindow != HWND{} ? libraryWindow : carrierWindow;
    hooked = false;
    libraryWindow = {};
    windowAsked = false;
    carrier = CarrierState::None;
    proof = 0;
    return proveAt;
  }
  void ProofSent(std::uintptr_t token) { proof = token; }
  void Proved() { proof = 0; }
  // The library's window whose procedure could not be given back (one of
  // somebody else's is in front of it and may still call it): it holds the
  // module until it is gone.
  void HoldWindow(HWND held) { heldWindow = held; }
  void HeldWindowGone() { heldWindow = {}; }

  // What keeps the library's thread, and so the module, for this thread:
  // work pending or running; then, once it is unhooked, its proof, and
  // its frames in the library's code.
  bool HoldsWork() const { return running || !pending.empty(); }
  bool HoldsHookCode() const { return proof != 0 || FramesInHook() != 0 || heldWindow != HWND{}; }
  std::int32_t FramesInHook() const { return frames != nullptr ? frames->count.load() : 0; }

  bool Holds(HLOCAL schedule) const { return schedule != 0 && waiting.contains(schedule); }

  // The record's memory given back: the thread ended, or the module goes.
  void Release() {
    pending.release();
    waiting.release();
    begun.release();
  }

 private:
  // Work of no known schedule is always taken; a schedule's only while none
  // of its work waits. Either is refused when there is no room.
  bool Take(const Work& work) {
    if (work.schedule == 0) return pending.push_back(work);
    if (waiting.contains(work.schedule) || !waiting.insert(work.schedule)) return false;
    if (pending.push_back(work)) return true;
    waiting.erase(work.schedule);
    return false;
  }
  HWND CarrierTarget(HWND workWindow) const {
    return libraryWindow != HWND{} ? libraryWindow : workWindow;
  }
  bool CarrierMayGo(std::uint64_t nowMs) const { return !running && nowMs >= carrierNotBeforeMs; }
  void Owe(HWND window) {
    carrier = CarrierState::Owed;
    carrierWindow = window;
  }
};

}  // namespace korvan::win
