// korvan.cpp - repeated delivery of window messages from one delay-ordered
// queue and one platform timer.
//
// Every schedule is a tagQENTRY record in the local heap, reached only
// through its handle and locked only around each access. The queue is a
// singly linked chain of handles ordered by the time that remains until each
// entry is due. One timer is always armed for the head; its callback
// delivers the head when due and puts it straight back for its next period.

#include "korvan/korvan.h"

#include <type_traits>

#include "platform/platform.h"
#include "scheduler/korvan_timer.h"

namespace korvan {

static_assert(std::is_same_v<KORVAN_HWND, HWND> && std::is_same_v<KORVAN_UINT, UINT> &&
                  std::is_same_v<KORVAN_WPARAM, WPARAM> && std::is_same_v<KORVAN_LPARAM, LPARAM> &&
                  std::is_same_v<KORVAN_BOOL, BOOL> && std::is_same_v<HSCHEDULE, HLOCAL>,
              "the public header and the platform disagree on a type");

// Packed as the platform's compilers pack records (2-byte alignment): with
// 16-bit message types a record takes 20 bytes of the local heap, not 24.
#pragma pack(push, 2)
struct tagQENTRY {
  HLOCAL hNext;   // next entry in the queue; 0 in the last
  WORD wFlags;    // bit 0: post (1) or send (0)
  WORD wDelay;    // period in milliseconds
  DWORD dwStart;  // tick count when last put into the queue
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
#pragma pack(pop)
using PQENTRY = tagQENTRY*;

// Shared by every client: static data, set by no start-up code.
static HLOCAL hActiveQ = 0;
static WORD wTimer = 0;
static BOOL bInUse = FALSE;

static PQENTRY LockEntry(HLOCAL hEntry) { return static_cast<PQENTRY>(LocalLock(hEntry)); }

static HLOCAL NextEntry(HLOCAL hEntry) {
  HLOCAL hNext = LockEntry(hEntry)->hNext;
  LocalUnlock(hEntry);
  return hNext;
}

// Whether a period of wDelay from dwNow is less than the time left until
// the entry is due. The elapsed time is taken modulo 2^32, so it stays right
// across the wrap of the tick counter, and an entry whose elapsed time is
// past its period (one that does not fit in 16 bits among them) has none
// left. Less than the time left is wDelay + elapsed < the entry's period,
// asked without the sum, which need not fit in 32 bits.
static BOOL IsSoonerThan(WORD wDelay, PQENTRY pEntry, DWORD dwNow) {
  if (wDelay >= pEntry->wDelay) return FALSE;
  return (dwNow - pEntry->dwStart < static_cast<DWORD>(pEntry->wDelay - wDelay)) ? TRUE : FALSE;
}

// Puts hEntry behind every member due no later than it, stamping it with
// the present tick. Returns the new head.
static inline HLOCAL AddEntry(HLOCAL hBase, HLOCAL hEntry) {
  PQENTRY pEntry = LockEntry(hEntry);
  DWORD dwNow = GetCurrentTime();
  pEntry->dwStart = dwNow;

  HLOCAL hLast = 0;
  HLOCAL hQueue = hBase;
  while (hQueue != 0) {
    PQENTRY pQueue = LockEntry(hQueue);
    BOOL bSooner = IsSoonerThan(pEntry->wDelay, pQueue, dwNow);
    HLOCAL hNext = pQueue->hNext;
    LocalUnlock(hQueue);
    if (bSooner) break;
    hLast = hQueue;
    hQueue = hNext;
  }
  pEntry->hNext = hQueue;

  if (hLast != 0) {
    LockEntry(hLast)->hNext = hEntry;
    LocalUnlock(hLast);
  } else {
    hBase = hEntry;
  }
  LocalUnlock(hEntry);
  return hBase;
}

// Unlinks hEntry, which must be in the queue. Returns the new head.
static inline HLOCAL RemoveEntry(HLOCAL hBase, HLOCAL hEntry) {
  PQENTRY pEntry = LockEntry(hEntry);
  HLOCAL hLast = 0;
  HLOCAL hQueue = hBase;
  while (hQueue != 0 && hQueue != hEntry) {
    hLast = hQueue;
    hQueue = NextEntry(hQueue);
  }
  if (hLast != 0) {
    LockEntry(hLast)->hNext = pEntry->hNext;
    LocalUnlock(hLast);
  } else {
    hBase = pEntry->hNext;
  }
  LocalUnlock(hEntry);
  return hBase;
}

// Whether hEntry is a member of the queue. Only members are locked, so any
// value, stale or never issued, may be passed.
static BOOL IsValidEntry(HLOCAL hBase, HLOCAL hEntry) {
  HLOCAL hQueue = hBase;
  while (hQueue != 0 && hQueue != hEntry) hQueue = NextEntry(hQueue);
  return (hEntry != 0 && hQueue == hEntry) ? TRUE : FALSE;
}

// Arms the one timer for the time that remains until the head is due.
static void SetQueueTimer(HLOCAL hQueue) {
  if (wTimer != 0) {
    KillTimer(0, wTimer);
    wTimer = 0;
  }
  if (hQueue == 0) return;

  PQENTRY pQueue = LockEntry(hQueue);
  DWORD dwElapse = GetCurrentTime() - pQueue->dwStart;
  if (dwElapse > pQueue->wDelay) dwElapse = pQueue->wDelay;
  wTimer = SetTimer(0, 0, static_cast<WORD>(pQueue->wDelay - dwElapse), TimerFunc);
  LocalUnlock(hQueue);
}

}  // namespace korvan

using namespace korvan;

extern "C" WORD TimerFunc(HWND, UINT, INT16, DWORD) {
  // A callback that arrives while a sent delivery is running (from a nested
  // message loop) delivers nothing; it only re-arms for the present head.
  if (!bInUse) {
    bInUse = TRUE;
    HLOCAL hEntry = hActiveQ;
    if (hEntry != 0) {
      PQENTRY pEntry = LockEntry(hEntry);
      if (GetCurrentTime() - pEntry->dwStart >= pEntry->wDelay) {
        KillTimer(0, wTimer);
        wTimer = 0;
        // Re-queue before the hand-over: the receiving procedure may schedule
        // or delete (this entry too) and must find the queue consistent. The
        // next period is measured from here, so lateness is not made up.
        hActiveQ = RemoveEntry(hActiveQ, hEntry);
        hActiveQ = AddEntry(hActiveQ, hEntry);
        if (pEntry->wFlags & SCHEDULE_POST)
          PostMessage(pEntry->hwnd, pEntry->message, pEntry->wParam, pEntry->lParam);
        else
          SendMessage(pEntry->hwnd, pEntry->message, pEntry->wParam, pEntry->lParam);
      }
      LocalUnlock(hEntry);
    }
    bInUse = FALSE;
  }
  SetQueueTimer(hActiveQ);
  return 1;
}

extern "C" HSCHEDULE KORVAN_API ScheduleMessage(HWND hwnd, UINT message, WPARAM wParam,
                                                LPARAM lParam, WORD wDelay, WORD wFlags) {
  HLOCAL hEntry = LocalAlloc(LMEM_MOVEABLE, sizeof(tagQENTRY));
  if (hEntry == 0) return 0;

  PQENTRY pEntry = LockEntry(hEntry);
  pEntry->hNext = 0;
  pEntry->wFlags = static_cast<WORD>(wFlags & 0x00FF);  // the high byte is not kept
  pEntry->wDelay = wDelay;
  pEntry->hwnd = hwnd;
  pEntry->message = message;
  pEntry->wParam = wParam;
  pEntry->lParam = lParam;
  hActiveQ = AddEntry(hActiveQ, hEntry);
  LocalUnlock(hEntry);

  SetQueueTimer(hActiveQ);
  return hEntry;
}

extern "C" BOOL KORVAN_API DeleteScheduledMessage(HSCHEDULE hEntry) {
  if (!IsValidEntry(hActiveQ, hEntry)) return FALSE;
  hActiveQ = RemoveEntry(hActiveQ, hEntry);
  return TRUE;
}

extern "C" BOOL KORVAN_API InScheduledMessage() { return bInUse; }
