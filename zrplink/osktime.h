/* osktime: the library's millisecond clock, which stamps the connection logs. */
#ifndef OSKTIME_H
#define OSKTIME_H

#include <stdint.h>

/* Base of the clock: 0 at load, so the clock is the system tick count itself. */
extern uint32_t g_elapsed_base;

/* Sets the base to the current tick count. The library itself never calls it. */
void osk_time_elapsed_init(void);

/* Milliseconds since the base: the tick count (GetTickCount) minus the base, modulo 2^32. */
uint32_t osk_time_elapsed_get(void);

/* The computation behind osk_time_elapsed_get, for a given tick count: ticks - base, modulo 2^32,
 * so a wrap of the 32-bit counter does no harm. */
uint32_t osk_time_elapsed_between(uint32_t ticks, uint32_t base);

#endif /* OSKTIME_H */
