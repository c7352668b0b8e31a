// korvan_timer.h - the library's timer callback, for the module's export
// table. Only the platform's timer calls it.
#pragma once

#include "platform/platform.h"

extern "C" korvan::WORD TimerFunc(korvan::HWND hwnd, korvan::UINT wMsg, korvan::INT16 nID,
                                  korvan::DWORD dwTime);
