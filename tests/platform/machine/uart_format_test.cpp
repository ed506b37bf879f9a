#include <gtest/gtest.h>

#include "platform/machine/uart.h"
#include "platform/machine/uart_regs.h"

// Every format the line control register can hold reaches the host's terms and comes back as the
// same register bits, so a terminal found in some format shows in the registers exactly as set.
// Without parity on, the even and stick bits say nothing and come back clear.
TEST(UartFormat, EveryLineControlFormatGoesToTheHostsTermsAndBack) {
    for (uint8_t lcr = 0; lcr <= UART_LCR_FORMAT; ++lcr) {
        LineFormat f = uart_line_format(12, lcr);
        uint8_t meant = (lcr & UART_LCR_PARITY)
                            ? lcr
                            : static_cast<uint8_t>(lcr & ~(UART_LCR_EPAR | UART_LCR_SPAR));
        EXPECT_EQ(uart_lcr_for(f), meant) << int(lcr);
        EXPECT_EQ(uart_divisor_for(f), 12) << int(lcr);
    }
}

TEST(UartFormat, SpeedsParityKindsAndByteTimes) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        uint32_t bps;
        uint8_t data_bits;
        LineParity parity;
        uint8_t stop_bits;
        uint32_t byte_bits;
        uint64_t byte_ns;
    };
    const Case cases[] = {
        {12, 0x03, 9600, 8, LINE_PARITY_NONE, 1, 10, 1041666},
        {48, 0x0A, 2400, 7, LINE_PARITY_ODD, 1, 10, 4166666},
        {1, 0x1F, 115200, 8, LINE_PARITY_EVEN, 2, 12, 104166},
        {0, 0x2B, 115200, 8, LINE_PARITY_MARK, 1, 11, 95486}, // divisor 0 runs as 1
        {3, 0x38, 38400, 5, LINE_PARITY_SPACE, 1, 8, 208333},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.lcr));
        LineFormat f = uart_line_format(c.divisor, c.lcr);
        EXPECT_EQ(f.bps, c.bps);
        EXPECT_EQ(f.data_bits, c.data_bits);
        EXPECT_EQ(f.parity, c.parity);
        EXPECT_EQ(f.stop_bits, c.stop_bits);
        EXPECT_EQ(f.byte_bits, c.byte_bits);
        EXPECT_EQ(f.byte_ns, c.byte_ns);
    }
}
