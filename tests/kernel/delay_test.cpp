// delay_ticks waits two ticks of the counter, also across its 16-bit wrap.
#include "kernel_fixture.h"

namespace {

class DelayTest : public KernelTest {};

TEST_F(DelayTest, WaitsTwoTicks) {
    install_watchdog(1000);
    for (int i = 0; i < 10; ++i) {
        uint32_t before = tick_bios_count();
        delay_ticks();
        EXPECT_EQ(tick_bios_count() - before, 2u);
    }
}

// 33000 delays pass over every value of the 16-bit counter, the wrap from 65535 to 0 included.
// A wait that compared without the wrap would never end; the watchdog ends the child then.
TEST_F(DelayTest, WaitsTwoTicksAcrossTheCounterWrap) {
    EXPECT_EXIT(
        {
            install_watchdog(200000);
            for (int i = 0; i < 33000; ++i) {
                uint32_t before = tick_bios_count();
                uint64_t t0 = clock_now_ns();
                delay_ticks();
                if (tick_bios_count() - before != 2 || clock_now_ns() - t0 > 2 * TICK_NS) {
                    std::fprintf(stderr, "delay %d took %u ticks", i, tick_bios_count() - before);
                    std::_Exit(1);
                }
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
