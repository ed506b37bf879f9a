// The sixteen timers: tenths to ticks and back, the two modes' expiry, allocation, handles.
#include <vector>

#include "kernel_fixture.h"

namespace {

// Drives the countdowns by advancing virtual ticks by exact amounts, so both rounding and the tick
// of expiry can be checked. Tests take timers through the fixture, which remembers each handle and
// frees it at the end; a test that frees one itself must also drop it from that list. Callbacks
// carry no context and report through shared variables, which each test using the counter resets
// first.
class TimerTest : public KernelTest {
  protected:
    std::vector<TimerHandle> held;
    TimerHandle take() {
        TimerHandle h = timer_alloc();
        // A failed allocation is not recorded, so the list holds real handles only.
        if (h != nullptr) held.push_back(h);
        return h;
    }
    void TearDown() override {
        // Timers left allocated would shrink the pool of sixteen for later tests.
        for (TimerHandle h : held)
            timer_free(h);
        KernelTest::TearDown();
    }
};

// Used both ways: tenths set and ticks expected, or ticks left and tenths expected.
struct Conversion {
    uint16_t tenths;
    uint16_t ticks;
};

TEST_F(TimerTest, TenthsBecomeTicksRoundedToTheNearest) {
    // The factor is 1.82 ticks a tenth: 5 gives 9.1, so 9, and 30 gives 54.6, so 55. Above 36000
    // tenths the result stays at 65520, since a larger product would soon overflow the 16-bit
    // countdown.
    const Conversion table[] = {{0, 0},         {1, 2},         {5, 9},        {10, 18},
                                {30, 55},       {100, 182},     {600, 1092},   {35999, 65518},
                                {36000, 65520}, {36001, 65520}, {65535, 65520}};
    TimerHandle h = take();
    ASSERT_NE(h, nullptr);
    for (const Conversion& c : table) {
        timer_set(h, c.tenths);
        EXPECT_EQ(*h, c.ticks) << c.tenths << " tenths";
        // Setting zero tenths leaves the timer expired at once, without a tick.
        EXPECT_EQ(timer_expired(h), c.ticks == 0 ? 1 : 0);
    }
}

TEST_F(TimerTest, RemainingTenthsFollowTheCountdown) {
    TimerHandle h = take();
    ASSERT_NE(h, nullptr);
    timer_set(h, 10);
    EXPECT_EQ(timer_remaining(h), 10);
    // Back to tenths also rounds to the nearest: 17 / 1.82 is 9.3, so 9, and a single tick, 0.55,
    // still reads as 1.
    const Conversion left[] = {{9, 17}, {5, 9}, {1, 1}, {0, 0}};
    for (const Conversion& c : left) { // tenths expected with c.ticks still to run
        // Advances only the difference, here 1, 8, 8 and 1 ticks from the starting 18.
        tick_advance_virtual(*h - c.ticks);
        ASSERT_EQ(*h, c.ticks);
        EXPECT_EQ(timer_remaining(h), c.tenths) << c.ticks << " ticks";
    }
    EXPECT_EQ(timer_expired(h), 1);
    // The largest setting below the cap's effect survives the round trip: 65520 / 1.82 is 36000.
    timer_set(h, 36000);
    EXPECT_EQ(timer_remaining(h), 36000);
}

int fired = 0;
void count_fire() {
    ++fired;
}

TEST_F(TimerTest, PolledTimerStopsAtZeroAndCallsNothing) {
    fired = 0;
    TimerHandle h = take();
    ASSERT_NE(h, nullptr);
    timer_set(h, 1); // two ticks
    tick_advance_virtual(1);
    EXPECT_EQ(timer_expired(h), 0);
    tick_advance_virtual(1);
    EXPECT_EQ(timer_expired(h), 1);
    // Further ticks must leave the countdown at 0 rather than wrap it to 65535.
    tick_advance_virtual(5);
    EXPECT_EQ(*h, 0);
    EXPECT_EQ(fired, 0);
}

TEST_F(TimerTest, CallbackFiresExactlyOnceAsTheCountdownReachesZero) {
    fired = 0;
    TimerHandle h = take();
    ASSERT_NE(h, nullptr);
    timer_on_expiry(h, count_fire);
    timer_set(h, 5); // nine ticks
    tick_advance_virtual(8);
    EXPECT_EQ(fired, 0);
    tick_advance_virtual(1);
    EXPECT_EQ(fired, 1);
    // Resting at zero is not another expiry; only the step down to zero fires.
    tick_advance_virtual(50);
    EXPECT_EQ(fired, 1);
    // The callback stays attached, so setting the time again is enough to rearm it.
    timer_set(h, 1);
    tick_advance_virtual(2);
    EXPECT_EQ(fired, 2) << "each run down to zero fires once";
}

// The callback rearms its own timer through this, as it cannot capture a local handle.
TimerHandle periodic = nullptr;

TEST_F(TimerTest, CallbackRunsInsideTheTickBeforeTheAcknowledgementAndMayRearm) {
    fired = 0;
    periodic = take();
    ASSERT_NE(periodic, nullptr);
    // Static, so the captureless lambda can write them.
    static uint8_t in_service_seen = 0;
    static bool enabled_seen = false;
    timer_on_expiry(periodic, [] {
        ++fired;
        in_service_seen = pic_in_service();
        enabled_seen = cpu_interrupts_enabled();
        timer_set(periodic, 10);
    });
    timer_set(periodic, 10);
    // Ten tenths are 18 ticks, so 90 ticks hold five full runs, the last four started by the
    // callback.
    tick_advance_virtual(18 * 5);
    EXPECT_EQ(fired, 5);
    EXPECT_EQ(in_service_seen, 0x01) << "the tick is still in service during callbacks";
    EXPECT_TRUE(enabled_seen);
    EXPECT_EQ(pic_in_service(), 0) << "acknowledged by the chained handler";
}

TEST_F(TimerTest, SeventeenthAllocationFailsAndAFreedSlotComesBack) {
    int got = 0;
    while (take() != nullptr)
        ++got;
    EXPECT_EQ(got, 16);
    ASSERT_GE(held.size(), 3u);
    EXPECT_EQ(timer_alloc(), nullptr);
    TimerHandle middle = held[1];
    timer_free(middle);
    // Dropped from the list so that teardown does not free the slot twice.
    held.erase(held.begin() + 1);
    TimerHandle again = take();
    // With the other fifteen still taken, the freed slot is the only one that can be returned.
    EXPECT_EQ(again, middle);
    EXPECT_EQ(*again, 0) << "a freed slot's countdown is 0";
    EXPECT_EQ(timer_alloc(), nullptr);
}

TEST_F(TimerTest, InvalidHandlesAndFreeSlotsAreIgnored) {
    fired = 0;
    TimerHandle h = take();
    TimerHandle next = take();
    ASSERT_NE(h, nullptr);
    ASSERT_NE(next, nullptr);
    timer_set(h, 10);
    timer_set(next, 10);
    // One byte into the countdown, so not the start of a slot.
    auto odd = reinterpret_cast<TimerHandle>(reinterpret_cast<uintptr_t>(h) + 1);
    timer_set(odd, 100);
    timer_free(odd);
    timer_on_expiry(odd, count_fire);
    timer_set(nullptr, 100);
    timer_free(nullptr);
    timer_on_expiry(nullptr, count_fire);
    auto past = reinterpret_cast<TimerHandle>(reinterpret_cast<uintptr_t>(h) + 64);
    timer_set(past, 100);
    // Had a bad handle reached either timer, its 18 ticks could have become 182, the value for 100
    // tenths.
    EXPECT_EQ(*h, 18);
    EXPECT_EQ(*next, 18);

    // A callback given to a freed slot is dropped: allocated again it stays polled.
    timer_free(next);
    // The freed timer was taken last, so it is the last entry; taking it again adds it back.
    held.pop_back();
    timer_on_expiry(next, count_fire);
    TimerHandle back = take();
    ASSERT_EQ(back, next);
    timer_set(back, 1);
    tick_advance_virtual(3);
    EXPECT_EQ(timer_expired(back), 1);
    EXPECT_EQ(fired, 0);
}

} // namespace
