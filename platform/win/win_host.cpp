// win_host.cpp - the Windows side of the host: the system's clock, thread
// timers and messages, the owner thread and its gate window, and what the
// module entry asks of them at process and thread attach and detach.
//
// platform.h comes before windows.h: windows.h defines TRUE, FALSE,
// SendMessage and friends as macros, which must not reach the declarations in
// namespace korvan.
#include "platform/win/win_host.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace korvan::win {
namespace {

::HINSTANCE hinstModule = nullptr;

// --- Entry points the system keeps ------------------------------------------
//
// The system holds two code addresses of ours beyond any call: the timers'
// callback and the gate window's procedure. Both point into a small page of
// our own, which jumps on through a slot. When the module is freed on a
// thread that is not the owner, the owner's timers and window cannot be
// killed from here; the slots are then pointed at code that does not need
// the module (a callback that kills its own timer, DefWindowProcW) and the
// page is left behind, so nothing that fires later reaches freed code.
constexpr std::size_t kTimerThunk = 0;
constexpr std::size_t kWindowThunk = 16;
constexpr std::size_t kKillStub = 32;
constexpr std::size_t kTimerSlot = 64;
constexpr std::size_t kWindowSlot = 72;
constexpr std::size_t kKillSlot = 80;
constexpr std::size_t kThunkBytes = 4096;

unsigned char* pThunks = nullptr;

// jmp qword ptr [rip + disp32], the slot at `slot`, the jump at `at`.
void WriteJump(std::size_t at, std::size_t slot) {
  pThunks[at] = 0xFF;
  pThunks[at + 1] = 0x25;
  auto disp = static_cast<std::int32_t>(slot - (at + 6));
  std::memcpy(pThunks + at + 2, &disp, sizeof disp);
}

void SetSlot(std::size_t slot, void* pTarget) {
  reinterpret_cast<std::atomic<void*>*>(pThunks + slot)->store(pTarget);
}

void CALLBACK TimerTrampoline(::HWND hwnd, ::UINT uMsg, UINT_PTR idEvent, ::DWORD dwTime);
LRESULT CALLBACK GateProc(::HWND hwnd, ::UINT uMsg, ::WPARAM wParam, ::LPARAM lParam);

bool MakeThunks() {
  void* pPage =
      VirtualAlloc(nullptr, kThunkBytes, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  if (pPage == nullptr) return false;
  pThunks = static_cast<unsigned char*>(pPage);
  WriteJump(kTimerThunk, kTimerSlot);
  WriteJump(kWindowThunk, kWindowSlot);
  // mov rdx, r8: the callback's timer identifier becomes KillTimer's second
  // argument; the window (none) stays the first.
  pThunks[kKillStub] = 0x4C;
  pThunks[kKillStub + 1] = 0x89;
  pThunks[kKillStub + 2] = 0xC2;
  WriteJump(kKillStub + 3, kKillSlot);
  SetSlot(kTimerSlot, reinterpret_cast<void*>(&TimerTrampoline));
  SetSlot(kWindowSlot, reinterpret_cast<void*>(&GateProc));
  HMODULE hUser = GetModuleHandleW(L"user32.dll");
  SetSlot(kKillSlot, reinterpret_cast<void*>(GetProcAddress(hUser, "KillTimer")));
  FlushInstructionCache(GetCurrentProcess(), pThunks, kThunkBytes);
  return true;
}

::TIMERPROC TimerThunk() { return reinterpret_cast<::TIMERPROC>(pThunks + kTimerThunk); }
WNDPROC WindowThunk() { return reinterpret_cast<WNDPROC>(pThunks + kWindowThunk); }

void Orphan() {
  SetSlot(kTimerSlot, pThunks + kKillStub);
  HMODULE hUser = GetModuleHandleW(L"user32.dll");
  SetSlot(kWindowSlot, reinterpret_cast<void*>(GetProcAddress(hUser, "DefWindowProcW")));
}

// --- Timers ----------------------------------------------------------------
//
// Touched on the owner thread only.
struct TimerSlot {
  WORD wID;
  UINT_PTR idNative;
  korvan::TIMERPROC lpfnProc;
};
std::vector<TimerSlot> timers;
WORD wLastID = 0;

TimerSlot* FindTimer(WORD wID) {
  for (auto& t : timers)
    if (t.wID == wID) return &t;
  return nullptr;
}

void CALLBACK TimerTrampoline(::HWND, ::UINT uMsg, UINT_PTR idEvent, ::DWORD dwTime) {
  for (const auto& t : timers) {
    if (t.idNative == idEvent) {
      // Copied out: the callback kills this timer, which drops its slot.
      korvan::TIMERPROC lpfn = t.lpfnProc;
      WORD wID = t.wID;
      lpfn(nullptr, uMsg, static_cast<INT16>(wID), static_cast<DWORD>(dwTime));
      return;
    }
  }
  ::KillTimer(nullptr, idEvent);  // none of ours any more
}

void KillAllTimers() {
  for (const auto& t : timers) ::KillTimer(nullptr, t.idNative);
  timers.clear();
}

// --- Owner thread and gate ---------------------------------------------------
constexpr wchar_t kGateClass[] = L"KorvanGate";
constexpr ::UINT WM_GATECALL = WM_USER + 0x4B;
constexpr LRESULT kGateDone = 0x4B4F;

std::mutex mtxOwner;
std::atomic<::DWORD> dwOwner{0};
std::atomic<::HWND> hwndGate{nullptr};
bool bClassRegistered = false;

LRESULT CALLBACK GateProc(::HWND hwnd, ::UINT uMsg, ::WPARAM wParam, ::LPARAM lParam) {
  if (uMsg == WM_GATECALL) {
    reinterpret_cast<GATEPROC>(wParam)(reinterpret_cast<void*>(lParam));
    return kGateDone;
  }
  return DefWindowProcW(hwnd, uMsg, wParam, lParam);
}

// On the owner thread, at its end or at unload.
void ReleaseOwner() {
  KillAllTimers();
  if (::HWND hwnd = hwndGate.exchange(nullptr)) DestroyWindow(hwnd);
  dwOwner = 0;
}

}  // namespace

DWORD Tick() { return static_cast<DWORD>(GetTickCount()); }

WORD ArmTimer(WORD wIDEvent, WORD wElapse, korvan::TIMERPROC lpTimerFunc) {
  // A thread timer belongs to the thread that makes it; the library keeps
  // one timer, so it is made on the owner thread or not at all.
  if (dwOwner.load() != GetCurrentThreadId()) return 0;
  if (wIDEvent != 0) {
    if (TimerSlot* p = FindTimer(wIDEvent)) {
      if (::SetTimer(nullptr, p->idNative, wElapse, TimerThunk()) == 0) return 0;
      p->lpfnProc = lpTimerFunc;
      return wIDEvent;
    }
  }
  if (timers.size() >= 0xFFFF) return 0;
  UINT_PTR idNative = ::SetTimer(nullptr, 0, wElapse, TimerThunk());
  if (idNative == 0) return 0;
  do {
    ++wLastID;
  } while (wLastID == 0 || FindTimer(wLastID) != nullptr);
  timers.push_back({wLastID, idNative, lpTimerFunc});
  return wLastID;
}

BOOL DisarmTimer(WORD wIDEvent) {
  if (dwOwner.load() != GetCurrentThreadId()) return 0;  // as the system: not this thread's
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->wID == wIDEvent) {
      ::KillTimer(nullptr, it->idNative);
      timers.erase(it);
      return 1;
    }
  }
  return 0;
}

BOOL Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return PostMessageW(hwnd, message, wParam, lParam);
}

LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessageW(hwnd, message, wParam, lParam);
}

bool ClaimOwner() {
  ::DWORD dwSelf = GetCurrentThreadId();
  ::DWORD dwNow = dwOwner.load();
  if (dwNow != 0) return dwNow == dwSelf;
  std::lock_guard<std::mutex> lock(mtxOwner);
  if (dwOwner.load() != 0) return dwOwner.load() == dwSelf;
  if (!bClassRegistered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowThunk();
    wc.hInstance = hinstModule;
    wc.lpszClassName = kGateClass;
    bClassRegistered = RegisterClassW(&wc) != 0;
  }
  // Without its gate window the owner still works; other threads are refused.
  ::HWND hwnd = CreateWindowExW(0, kGateClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                hinstModule, nullptr);
  // The class may be left over from an earlier load that was freed on another
  // thread, its procedure long redirected: this load's own goes on the window.
  if (hwnd != nullptr)
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowThunk()));
  hwndGate = hwnd;
  dwOwner = dwSelf;
  return true;
}

bool RunOnOwner(GATEPROC lpfnProc, void* pArgs) {
  ::HWND hwnd = hwndGate.load();
  if (hwnd == nullptr || SendMessageW(hwnd, WM_GATECALL, reinterpret_cast<::WPARAM>(lpfnProc),
                                      reinterpret_cast<::LPARAM>(pArgs)) != kGateDone) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  return true;
}

bool AttachProcess(void* hModule) {
  hinstModule = static_cast<::HINSTANCE>(hModule);
  return MakeThunks();
}

void AbandonAttach() {
  VirtualFree(pThunks, 0, MEM_RELEASE);
  pThunks = nullptr;
}

void DetachThread() {
  if (dwOwner.load() == GetCurrentThreadId()) ReleaseOwner();
}

void DetachProcess() {
  if (dwOwner.load() == 0 || dwOwner.load() == GetCurrentThreadId()) {
    ReleaseOwner();
    if (bClassRegistered) UnregisterClassW(kGateClass, hinstModule);
    VirtualFree(pThunks, 0, MEM_RELEASE);
  } else {
    // Another thread owns the timers and the gate window: let them end
    // there without us.
    Orphan();
    if (::HWND hwnd = hwndGate.exchange(nullptr)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }
  pThunks = nullptr;
}

}  // namespace korvan::win
