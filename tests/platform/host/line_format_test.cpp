#include <gtest/gtest.h>

#include "platform/host/line_speed.h"

// Every format a line can be programmed with reads back from the terminal settings as the same
// format: the one table serves both programming a device and reading what a terminal was set to.
TEST(LineFormatTermios, EveryFormatGoesToTermiosAndBack) {
    const uint32_t speeds[] = {50, 300, 1200, 2400, 9600, 19200, 38400, 57600, 115200};
    for (uint32_t bps : speeds)
        for (uint8_t bits = 5; bits <= 8; ++bits)
            for (uint8_t p = LINE_PARITY_NONE; p <= LINE_PARITY_SPACE; ++p)
                for (uint8_t stop = 1; stop <= 2; ++stop) {
                    LineFormat f;
                    f.bps = bps;
                    f.data_bits = bits;
                    f.parity = static_cast<LineParity>(p);
                    f.stop_bits = stop;
                    termios t{};
                    line_termios_set(&t, f);
                    LineFormat g = line_termios_format(t);
                    EXPECT_EQ(g.bps, bps);
                    EXPECT_EQ(g.data_bits, bits);
                    EXPECT_EQ(g.parity, f.parity) << bps << ' ' << int(bits) << ' ' << int(p);
                    EXPECT_EQ(g.stop_bits, stop);
                }
}

TEST(LineFormatTermios, ParityKindsAndTheNearestSpeed) {
    constexpr tcflag_t FLAGS = PARENB | PARODD | CMSPAR;
    const struct {
        LineParity parity;
        tcflag_t flags;
    } kinds[] = {{LINE_PARITY_NONE, 0},
                 {LINE_PARITY_ODD, PARENB | PARODD},
                 {LINE_PARITY_EVEN, PARENB},
                 {LINE_PARITY_MARK, PARENB | PARODD | CMSPAR},
                 {LINE_PARITY_SPACE, PARENB | CMSPAR}};
    for (const auto& k : kinds) {
        LineFormat f;
        f.parity = k.parity;
        termios t{};
        line_termios_set(&t, f);
        EXPECT_EQ(t.c_cflag & FLAGS, k.flags) << int(k.parity);
    }
    // A divisor that gives no standard speed programs the nearest one.
    LineFormat odd;
    odd.bps = 115200 / 7;
    termios t{};
    line_termios_set(&t, odd);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    // A parity flag without PARENB means no parity.
    t.c_cflag = CS8 | PARODD | CMSPAR;
    EXPECT_EQ(line_termios_format(t).parity, LINE_PARITY_NONE);
}
