// The clock tick: its period on the Clock, the default BIOS handler, one latch, catching up.
#include "core_fixture.h"

namespace {

// Checks when ticks fall due and how many reach the BIOS handler, by moving the clock by hand.
// tick_service only raises a due tick; delivery also needs the interrupt flag, and
// platform_service does both.
class TickTest : public CoreTest {};

TEST_F(TickTest, PeriodIs65536Over1193182Seconds) {
    EXPECT_EQ(tick_ns_until_next(), TICK_NS);
    clock_advance_ns(TICK_NS - 1);
    EXPECT_FALSE(tick_service());
    EXPECT_EQ(tick_ns_until_next(), 1u);
    clock_advance_ns(1);
    EXPECT_TRUE(tick_service());
    EXPECT_FALSE(tick_service());
    EXPECT_EQ(tick_ns_until_next(), TICK_NS);
}

TEST_F(TickTest, TenSecondsHold182TicksCountedByTheBios) {
    for (int ms = 0; ms < 10000; ++ms) {
        // 1 ms steps are shorter than a period, so no ticks pile up. At 18.2065 ticks a second,
        // ten seconds hold 182 whole ones.
        clock_advance_ns(1000000);
        platform_service();
    }
    EXPECT_EQ(tick_bios_count(), 182u);
    EXPECT_EQ(pic_in_service(), 0) << "the BIOS handler acknowledges";
}

TEST_F(TickTest, TicksWhileTheFlagIsClearMergeIntoOne) {
    cpu_disable();
    for (int i = 0; i < 3; ++i) {
        clock_advance_ns(TICK_NS);
        tick_service();
    }
    EXPECT_EQ(tick_bios_count(), 0u);
    cpu_enable();
    EXPECT_EQ(tick_bios_count(), 1u);
}

TEST_F(TickTest, OwedTicksAreDeliveredInTurnUpToASecond) {
    clock_advance_ns(5 * TICK_NS);
    platform_service();
    EXPECT_EQ(tick_bios_count(), 5u);
    clock_advance_ns(1000 * TICK_NS); // a stopped process: the excess is dropped
    platform_service();
    EXPECT_GE(tick_bios_count(), 5u + 1u);
    // One second holds about 18.2 ticks, hence the limit of 19 out of the 1000 owed.
    EXPECT_LE(tick_bios_count(), 5u + 19u);
    EXPECT_EQ(tick_ns_until_next(), TICK_NS) << "phase restarts after a long stall";
}

TEST_F(TickTest, AdvanceVirtualDeliversEachTick) {
    static uint32_t seen = 0;
    seen = 0;
    vectors_set(8, [] {
        ++seen;
        // Chaining keeps the BIOS count going and acknowledges the tick; without the EOI the next
        // one would stay blocked.
        tick_bios_handler();
    });
    tick_advance_virtual(100);
    EXPECT_EQ(seen, 100u);
    EXPECT_EQ(tick_bios_count(), 100u);
    EXPECT_EQ(clock_now_ns(), 100 * TICK_NS);
}

} // namespace
