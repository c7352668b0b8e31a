/* korvan.h - repeated delivery of a window message at a fixed period.
 *
 * ScheduleMessage() has a message posted to a window's queue, or sent
 * straight to its window procedure, once every period until the schedule is
 * deleted by its handle. All clients share one delay-ordered queue and one
 * platform timer. Usable from C and from C++.
 */
#ifndef KORVAN_H
#define KORVAN_H

#include <stdint.h>

#if defined(_WIN32)
/* The native types, so that a client can pass its own HWND, WPARAM and
 * LPARAM straight through. */
struct HWND__;
typedef struct HWND__* KORVAN_HWND;
typedef unsigned int KORVAN_UINT;
typedef uintptr_t KORVAN_WPARAM;
typedef intptr_t KORVAN_LPARAM;
typedef int KORVAN_BOOL;
#define KORVAN_API __stdcall
#else
typedef uint16_t KORVAN_HWND;
typedef uint16_t KORVAN_UINT;
typedef uint16_t KORVAN_WPARAM;
typedef int32_t KORVAN_LPARAM;
typedef int16_t KORVAN_BOOL;
#define KORVAN_API
#endif

/* Handle of one schedule; 0 means none. It stays 16 bits on every host. */
typedef uint16_t HSCHEDULE;

/* wFlags: post the message (PostMessage) instead of sending it
 * (SendMessage). Bits 1 to 7 are kept and have no effect; bits 8 to 15 are
 * dropped. */
#define SCHEDULE_POST 0x0001

#ifdef __cplusplus
extern "C" {
#endif

/* Starts delivering message to hwnd every wDelay milliseconds (0 to 65535),
 * the first time wDelay after this call. Returns the schedule's handle, or 0
 * when the library's heap is full. */
HSCHEDULE KORVAN_API ScheduleMessage(KORVAN_HWND hwnd, KORVAN_UINT message, KORVAN_WPARAM wParam,
                                     KORVAN_LPARAM lParam, uint16_t wDelay, uint16_t wFlags);

/* Stops a schedule. TRUE (1) when it was scheduled and is now stopped,
 * FALSE (0) for 0, a stale handle or any other value. Safe to call from
 * inside the window procedure that is receiving that very schedule. */
KORVAN_BOOL KORVAN_API DeleteScheduledMessage(HSCHEDULE hEntry);

/* TRUE while a scheduled delivery is in progress, so a window procedure
 * reached through a scheduled send sees TRUE. It answers for the calling
 * thread: on Windows, TRUE only on the thread that is inside a scheduled sent
 * delivery (calls nested in it included); on the emulated host, with its one
 * thread, the library's one flag. */
KORVAN_BOOL KORVAN_API InScheduledMessage(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVAN_H */
