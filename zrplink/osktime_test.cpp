/*
 * Tests of the millisecond clock: the subtraction behind it, including across a wrap of the 32-bit
 * tick counter, that a base of 0 reads the tick count itself, and that init restarts the clock.
 */
#include "osktime.h"

#include <gtest/gtest.h>

#include "win32.h"

namespace {

TEST(OskTime, ElapsedIsTicksMinusBaseAcrossAWrap) {
    struct Case {
        uint32_t ticks, base, expected;
    };
    const Case cases[] = {
        {0x00001000u, 0, 4096},        {0x00001000u, 0x00001000u, 0},
        {0xFFFFFFFFu, 0, 0xFFFFFFFFu}, {5, 0xFFFFFFF0u, 21},  // the counter wrapped 21 ms after the base
        {0, 0xFFFFFFFFu, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(osk_time_elapsed_between(c.ticks, c.base), c.expected) << c.ticks << " " << c.base;
    }
}

TEST(OskTime, BaseZeroReadsTheTickCountAndInitRestartsTheClock) {
    ASSERT_EQ(g_elapsed_base, 0u);
    uint32_t before = GetTickCount();
    uint32_t elapsed = osk_time_elapsed_get();
    uint32_t after = GetTickCount();
    // The reading lies between two tick counts; the unsigned differences keep the bound correct
    // across a wrap.
    EXPECT_LE((uint32_t)(elapsed - before), (uint32_t)(after - before));

    osk_time_elapsed_init();
    EXPECT_LT(osk_time_elapsed_get(), 1000u);
    // Restores the base to 0 as at load, for any later test.
    g_elapsed_base = 0;
}

}  // namespace
