// The output window: how wasted bursts shrink it and clean output grows it back.
#include <gtest/gtest.h>

#include "platform/host/line_window.h"

namespace {

struct ShrinkCase {
    uint32_t window, wasted, in_flight, after;
};

class WindowShrink : public testing::TestWithParam<ShrinkCase> {};

TEST_P(WindowShrink, LosesHalfOfWhatOfItWasWasted) {
    const ShrinkCase& c = GetParam();
    LineWindow w;
    w.bytes = c.window;
    line_window_wasted(w, c.wasted, c.in_flight);
    EXPECT_EQ(w.bytes, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowShrink,
    testing::Values(ShrinkCase{65536, 200000, 65536, 32768}, // all of it in flight and wasted
                    ShrinkCase{65536, 200000, 16384, 8192},  // only a part of it was in use
                    ShrinkCase{65536, 200000, 500, 65286},   // a header: the window stands
                    ShrinkCase{65536, 4096, 65536, 63488},   // the peer lost little
                    ShrinkCase{65536, 4096, 0, 65536},       // nothing of ours was in flight
                    ShrinkCase{1024, 50000, 1024, LINE_WINDOW_FLOOR}, // never below the floor
                    ShrinkCase{LINE_WINDOW_FLOOR, 50000, 4000, LINE_WINDOW_FLOOR}));

TEST(Window, StartsAtTheCeilingAndNeverPassesIt) {
    LineWindow w;
    EXPECT_EQ(w.bytes, LINE_WINDOW_CEILING);
    line_window_clean(w, 1u << 30);
    EXPECT_EQ(w.bytes, LINE_WINDOW_CEILING);
}

// A window's worth that drains clean adds about the growth step, in whatever pieces it leaves;
// so a window cut to the floor by a burst is back at the ceiling after a clean stream of the order
// of ceiling^2 / (2 * step) bytes, and not much sooner.
TEST(Window, GrowsBackSlowlyWhileOutputDrainsClean) {
    LineWindow w;
    for (int i = 0; i < 20; ++i)
        line_window_wasted(w, 1u << 20, w.bytes);
    ASSERT_EQ(w.bytes, LINE_WINDOW_FLOOR);
    line_window_clean(w, LINE_WINDOW_FLOOR);
    EXPECT_EQ(w.bytes, LINE_WINDOW_FLOOR + LINE_WINDOW_GROWTH);
    w.bytes = LINE_WINDOW_FLOOR;
    for (uint32_t i = 0; i < LINE_WINDOW_FLOOR / 64; ++i)
        line_window_clean(w, 64);
    EXPECT_GE(w.bytes, LINE_WINDOW_FLOOR + 3 * LINE_WINDOW_GROWTH / 4);
    EXPECT_LE(w.bytes, LINE_WINDOW_FLOOR + LINE_WINDOW_GROWTH);
    uint64_t drained = LINE_WINDOW_FLOOR;
    while (w.bytes < LINE_WINDOW_CEILING && drained < (1ull << 36)) {
        line_window_clean(w, 1000);
        drained += 1000;
    }
    EXPECT_EQ(w.bytes, LINE_WINDOW_CEILING);
    const uint64_t square = uint64_t{LINE_WINDOW_CEILING} * LINE_WINDOW_CEILING;
    EXPECT_GE(drained, square / (4 * LINE_WINDOW_GROWTH));
    EXPECT_LE(drained, square / LINE_WINDOW_GROWTH);
}

} // namespace
