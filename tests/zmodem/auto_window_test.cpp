// The automatic window's arithmetic: when it engages, how it shrinks, grows back, switches off,
// and the floor its measured round trip sets.
#include "zmodem/zm_auto_window.h"

#include <gtest/gtest.h>

namespace {

// A mark after `at` answered `trip` tenths later, at `now`.
void answer_mark(ZmAutoWindow& w, uint32_t at, uint16_t now, uint16_t trip, uint32_t advanced) {
    zm_auto_marked(w, at, static_cast<uint16_t>(now - trip));
    zm_auto_acked(w, at, advanced, now);
}

TEST(AutoWindow, EngagesOnlyOnABurstFarBeyondTheHostQueues) {
    struct Case {
        uint32_t wasted;
        bool new_burst;
        uint32_t size;
    } cases[] = {
        {ZM_AUTO_ENGAGE - 1, true, 0},         // what the host's own queues explain
        {3 * ZM_AUTO_ENGAGE, false, 0},        // a repeat of a request already acted on
        {20000, true, 10000},                  // half of what was in flight
        {1u << 20, true, ZM_AUTO_CEILING / 2}, // a vast buffer: no more than half the ceiling
        {ZM_AUTO_ENGAGE, true,
         ZM_AUTO_ENGAGE / 2 > ZM_AUTO_FLOOR ? ZM_AUTO_ENGAGE / 2 : ZM_AUTO_FLOOR},
    };
    for (const Case& c : cases) {
        ZmAutoWindow w{};
        zm_auto_wasted(w, c.wasted, c.new_burst);
        EXPECT_EQ(w.size, c.size) << c.wasted << (c.new_burst ? " new" : " repeat");
    }
    ZmAutoWindow refused{};
    zm_auto_refused(refused);
    zm_auto_wasted(refused, 1u << 20, true);
    EXPECT_EQ(refused.size, 0u) << "a receiver that does not answer marks";
}

// Halves on every new burst down to the floor (not on repeats); grows a step per window
// acknowledged; past the ceiling it is off, and a small burst then leaves it off.
TEST(AutoWindow, ShrinksToTheFloorGrowsBackAndSwitchesOff) {
    ZmAutoWindow w{};
    zm_auto_wasted(w, 1u << 20, true);
    uint32_t before = w.size;
    zm_auto_wasted(w, 1u << 20, false);
    EXPECT_EQ(w.size, before);
    for (int i = 0; i < 20; ++i) {
        uint32_t was = w.size;
        zm_auto_wasted(w, 1u << 20, true);
        EXPECT_EQ(w.size, was / 2 > ZM_AUTO_FLOOR ? was / 2 : ZM_AUTO_FLOOR) << i;
    }
    EXPECT_EQ(w.size, ZM_AUTO_FLOOR);
    uint32_t pos = 0, acked = 0, last = w.size;
    uint16_t now = 0;
    while (w.size != 0 && acked < 4u << 20) {
        pos += 512;
        acked += 512;
        now = static_cast<uint16_t>(now + 1);
        zm_auto_acked(w, pos, 512, now);
        if (w.size != 0) {
            EXPECT_GE(w.size, last);
            EXPECT_LE(w.size, last + ZM_AUTO_GROWTH);
            last = w.size;
        }
    }
    EXPECT_EQ(w.size, 0u) << "never switched itself off";
    // Slowly: about ceiling^2 / (2 step) bytes from the floor.
    EXPECT_GT(acked, ZM_AUTO_CEILING / 2 * (ZM_AUTO_CEILING / ZM_AUTO_GROWTH) / 2);
    zm_auto_wasted(w, ZM_AUTO_ENGAGE - 1, true);
    EXPECT_EQ(w.size, 0u);
}

// The floor covers two of the least round trips at the best delivery rate: a slow round trip on
// a fast line keeps the window above it; marks timed across a restart time nothing.
TEST(AutoWindow, TheFloorCoversTheMeasuredRoundTrip) {
    ZmAutoWindow w{};
    zm_auto_wasted(w, 1u << 20, true);
    ASSERT_NE(w.size, 0u);
    EXPECT_EQ(zm_auto_floor(w), ZM_AUTO_FLOOR);
    // 1000 bytes a tenth acknowledged, marks answered in 3 tenths.
    uint32_t pos = 0;
    for (uint16_t now = 10; now <= 100; now = static_cast<uint16_t>(now + 10)) {
        pos += 10000;
        answer_mark(w, pos, now, 3, 10000);
    }
    EXPECT_EQ(w.rtt_min, 3);
    EXPECT_EQ(w.rate, 1000u);
    EXPECT_EQ(zm_auto_floor(w), 6000u);
    for (int i = 0; i < 10; ++i)
        zm_auto_wasted(w, 1u << 20, true);
    EXPECT_EQ(w.size, 6000u);
    // A mark lost in a restart: its position is acknowledged long after, and times nothing.
    zm_auto_marked(w, pos + 100, 200);
    zm_auto_wasted(w, 1u << 20, true);
    zm_auto_acked(w, pos + 100, 100, 260);
    EXPECT_EQ(w.rtt_min, 3);
    EXPECT_EQ(w.rtt, 3);
}

} // namespace
