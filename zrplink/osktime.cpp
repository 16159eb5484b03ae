// osktime: the library's millisecond clock.

#include "osktime.h"

#include "win32.h"

uint32_t g_elapsed_base = 0;

void osk_time_elapsed_init(void) { g_elapsed_base = GetTickCount(); }

uint32_t osk_time_elapsed_between(uint32_t ticks, uint32_t base) {
    // Unsigned arithmetic: after a wrap of the counter this is still the milliseconds since base.
    return ticks - base;
}

uint32_t osk_time_elapsed_get(void) { return osk_time_elapsed_between(GetTickCount(), g_elapsed_base); }
