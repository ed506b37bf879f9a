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
        {.divisor = 12,
         .lcr = 0x03,
         .bps = 9600,
         .data_bits = 8,
         .parity = LINE_PARITY_NONE,
         .stop_bits = 1,
         .byte_bits = 10,
         .byte_ns = 1041666},
        {.divisor = 48,
         .lcr = 0x0A,
         .bps = 2400,
         .data_bits = 7,
         .parity = LINE_PARITY_ODD,
         .stop_bits = 1,
         .byte_bits = 10,
         .byte_ns = 4166666},
        {.divisor = 1,
         .lcr = 0x1F,
         .bps = 115200,
         .data_bits = 8,
         .parity = LINE_PARITY_EVEN,
         .stop_bits = 2,
         .byte_bits = 12,
         .byte_ns = 104166},
        // divisor 0 runs as 1
        {.divisor = 0,
         .lcr = 0x2B,
         .bps = 115200,
         .data_bits = 8,
         .parity = LINE_PARITY_MARK,
         .stop_bits = 1,
         .byte_bits = 11,
         .byte_ns = 95486},
        {.divisor = 3,
         .lcr = 0x38,
         .bps = 38400,
         .data_bits = 5,
         .parity = LINE_PARITY_SPACE,
         .stop_bits = 1,
         .byte_bits = 8,
         .byte_ns = 208333},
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
