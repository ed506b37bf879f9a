// Installation sets the UART up and hooks its vector; removal puts both back as found (DTR kept),
// also when two blocks share a line; line settings and formats land in the registers.
#include <vector>

#include "serial_fixture.h"

namespace {

class InstallTest : public SerialTest {};

struct LineCase {
    uint16_t speed;
    uint8_t data, parity, stop;
    uint16_t divisor;
    uint8_t lcr;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.speed << " bit/s, " << int{c.data} << " bits, parity " << int{c.parity} << ", "
        << int{c.stop} << " stop";
}

class SetLineTest : public SerialTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SetLineTest, DivisorAndFormatReachTheRegisters) {
    const LineCase& c = GetParam();
    ASSERT_EQ(port_install(0, 1024, 1024), 1);
    port_set_line(c.speed, c.data, c.parity, c.stop);
    EXPECT_EQ(read_divisor(COM1), c.divisor);
    EXPECT_EQ(reg(COM1, 3), c.lcr);
    EXPECT_EQ(port_baud(), c.speed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetLineTest,
    ::testing::Values(
        LineCase{.speed = 2400, .data = 8, .parity = 0, .stop = 1, .divisor = 48, .lcr = 0x03},
        LineCase{.speed = 38400, .data = 8, .parity = 0, .stop = 1, .divisor = 3, .lcr = 0x03},
        // speed 0 is 115200
        LineCase{.speed = 0, .data = 8, .parity = 0, .stop = 1, .divisor = 1, .lcr = 0x03},
        LineCase{.speed = 9600, .data = 7, .parity = 2, .stop = 1, .divisor = 12, .lcr = 0x1A},
        LineCase{.speed = 1200, .data = 5, .parity = 1, .stop = 2, .divisor = 96, .lcr = 0x0C},
        LineCase{.speed = 300, .data = 6, .parity = 3, .stop = 1, .divisor = 384, .lcr = 0x29},
        LineCase{.speed = 19200, .data = 8, .parity = 4, .stop = 2, .divisor = 6, .lcr = 0x3F},
        // out of range: clamped, nothing spills over
        LineCase{.speed = 1, .data = 9, .parity = 7, .stop = 1, .divisor = 0xFFFF, .lcr = 0x03}));

TEST_F(InstallTest, SwapFormatTradesTheFormatBitsOnly) {
    ASSERT_EQ(port_install(0, 1024, 1024), 1);
    port_set_line(9600, 7, 2, 1);
    EXPECT_EQ(port_swap_format(3), 0x1A);
    EXPECT_EQ(reg(COM1, 3), 0x03);
    EXPECT_EQ(port_swap_format(0x1A), 0x03);
    EXPECT_EQ(reg(COM1, 3), 0x1A);
    // Break and divisor-latch bits never go in, and the divisor is left alone.
    EXPECT_EQ(port_swap_format(0xFF), 0x1A);
    EXPECT_EQ(reg(COM1, 3), 0x3F);
    EXPECT_EQ(read_divisor(COM1), 12);
}

struct FoundCase {
    uint16_t divisor;
    uint16_t baud;
};

void PrintTo(const FoundCase& c, std::ostream* os) {
    *os << "divisor " << c.divisor;
}

class FoundBaudTest : public SerialTest, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(FoundBaudTest, BaudComesFromTheDivisorFound) {
    write_divisor(COM1, GetParam().divisor);
    ASSERT_EQ(port_install(0, 1024, 1024), 1);
    EXPECT_EQ(port_baud(), GetParam().baud);
    EXPECT_EQ(port_number(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FoundBaudTest,
                         ::testing::Values(FoundCase{1, 0}, FoundCase{0, 0}, FoundCase{12, 9600},
                                           FoundCase{2, 57600}, FoundCase{384, 300}));

TEST_F(InstallTest, InstallSetsTheUartUpAndRemovalPutsItBack) {
    InterruptHandler before = vectors_get(0x0C);
    uint8_t mask_before = pic_mask();
    ASSERT_NE(mask_before & 0x10, 0) << "IRQ 4 starts masked";
    write_divisor(COM1, 12);
    set_reg(COM1, 3, 0x1A);
    set_reg(COM1, 4, 0x00); // DTR low when found
    set_reg(COM1, 1, 0x00);

    ASSERT_EQ(port_install(0, 10240, 10240), 1);
    EXPECT_EQ(uart_fcr(0), 0x89);
    EXPECT_EQ(reg(COM1, 2) & 0xC0, 0xC0) << "FIFO on";
    EXPECT_EQ(reg(COM1, 4), 0x0B);
    EXPECT_EQ(reg(COM1, 1), 0x0F);
    EXPECT_EQ(pic_mask() & 0x10, 0) << "line enabled at the controller";
    EXPECT_EQ(vectors_get(0x0C), port_interrupt_entry(0));
    EXPECT_EQ(block(0).port_flags & (PFLAG_INSTALLED | PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST),
              PFLAG_INSTALLED | PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST);
    EXPECT_EQ(block(0).rx_high_water, 7680);
    EXPECT_EQ(block(0).rx_low_water, 5120);

    port_set_line(2400, 8, 0, 1);
    port_uninstall(0);
    EXPECT_EQ(uart_fcr(0), 0x80);
    EXPECT_EQ(reg(COM1, 2) & 0xC0, 0x00) << "FIFO off";
    EXPECT_EQ(read_divisor(COM1), 12);
    EXPECT_EQ(reg(COM1, 3), 0x1A);
    EXPECT_EQ(reg(COM1, 1), 0x00);
    EXPECT_EQ(reg(COM1, 4), 0x01) << "found MCR with DTR kept raised";
    EXPECT_EQ(vectors_get(0x0C), before);
    EXPECT_EQ(pic_mask(), mask_before);
    EXPECT_EQ(block(0).port_flags & (PFLAG_INSTALLED | PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST), 0);
}

TEST_F(InstallTest, AnEnabledLineStaysEnabledAfterRemoval) {
    io_out(0x21, static_cast<uint8_t>(pic_mask() & ~0x10));
    ASSERT_EQ(port_install(0, 1024, 1024), 1);
    port_uninstall(0);
    EXPECT_EQ(pic_mask() & 0x10, 0);
    // Installed again on a line that is now disabled: removal disables it again.
    io_out(0x21, static_cast<uint8_t>(pic_mask() | 0x10));
    ASSERT_EQ(port_install(0, 1024, 1024), 1);
    port_uninstall(0);
    EXPECT_NE(pic_mask() & 0x10, 0);
}

TEST_F(InstallTest, TwoBlocksOnOneLineShareTheVectorAndHandItOver) {
    attach_com3();
    InterruptHandler before = vectors_get(0x0C);
    ASSERT_EQ(port_install(0, 1024, 1024), 1);
    ASSERT_EQ(port_install(2, 1024, 1024), 1);
    EXPECT_EQ(vectors_get(0x0C), port_interrupt_entry(0)) << "the second joins the chain";
    EXPECT_EQ(block(0).port_flags & (PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST), PFLAG_CHAIN_FIRST);
    EXPECT_EQ(block(2).port_flags & (PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST), PFLAG_CHAIN_LAST);
    EXPECT_EQ(block(0).chain_next, &block(2));
    EXPECT_EQ(block(2).chain_next, &block(0));
    EXPECT_EQ(port_number(), 2) << "the last installed is the current port";

    // One interrupt line, both UARTs: each ring gets its own bytes.
    com1.send("one");
    com3.send("three");
    pump();
    EXPECT_EQ(block(0).rx_count, 3);
    EXPECT_EQ(block(2).rx_count, 5);

    port_uninstall(0);
    EXPECT_EQ(vectors_get(0x0C), port_interrupt_entry(2)) << "ownership passes on";
    EXPECT_EQ(block(2).port_flags & (PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST),
              PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST);
    EXPECT_EQ(block(2).saved_vector, before);
    EXPECT_EQ(pic_mask() & 0x10, 0);
    com3.send("!");
    pump();
    EXPECT_EQ(block(2).rx_count, 6) << "the heir is still serviced";

    port_uninstall(2);
    EXPECT_EQ(vectors_get(0x0C), before);
    EXPECT_NE(pic_mask() & 0x10, 0);
}

TEST_F(InstallTest, TheLastOfAChainLeavingMakesItsPredecessorLast) {
    attach_com3();
    ASSERT_EQ(port_install(0, 1024, 1024), 1);
    ASSERT_EQ(port_install(2, 1024, 1024), 1);
    port_uninstall(2);
    EXPECT_EQ(block(0).port_flags & (PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST),
              PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST);
    EXPECT_EQ(block(0).chain_next, &block(0));
    EXPECT_EQ(vectors_get(0x0C), port_interrupt_entry(0));
    com1.send("x");
    pump();
    EXPECT_EQ(block(0).rx_count, 1);
}

TEST_F(InstallTest, BlocksOnDifferentLinesEachOwnTheirVector) {
    // COM2 sits on IRQ 3; it is never attached to a host line here, so give it nothing.
    uart_attach_fds(1, -1, -1);
    ASSERT_EQ(port_install(0, 1024, 1024), 1);
    ASSERT_EQ(port_install(1, 1024, 1024), 1);
    EXPECT_EQ(vectors_get(0x0C), port_interrupt_entry(0));
    EXPECT_EQ(vectors_get(0x0B), port_interrupt_entry(1));
    EXPECT_EQ(pic_mask() & 0x18, 0);
}

// Fills the bounded heap, then gives back whole kilobytes until at least `room` (and less than
// room + 1000) bytes are free; everything is freed afterwards.
struct HeapSqueeze {
    std::vector<void*> big, small;
    explicit HeapSqueeze(uint32_t room) {
        for (void* p; (p = mem_alloc(60000)) != nullptr;)
            big.push_back(p);
        for (void* p; (p = mem_alloc(1000)) != nullptr;)
            small.push_back(p);
        for (uint32_t freed = 0; freed < room && !small.empty(); freed += 1000) {
            mem_free(small.back());
            small.pop_back();
        }
    }
    ~HeapSqueeze() {
        for (void* p : big)
            mem_free(p);
        for (void* p : small)
            mem_free(p);
    }
};

class RingFailureTest : public SerialTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RingFailureTest, AFailedInstallLeavesNothingBehind) {
    // The task's record exists already, so only a ring can fail.
    ASSERT_EQ(port_install(0, 16, 16), 1);
    port_uninstall(0);
    InterruptHandler before = vectors_get(0x0C);
    uint8_t mask_before = pic_mask();
    {
        HeapSqueeze squeeze(GetParam());
        EXPECT_EQ(port_install(0, 10240, 10240), 0);
    }
    EXPECT_EQ(vectors_get(0x0C), before);
    EXPECT_EQ(pic_mask(), mask_before);
    EXPECT_EQ(block(0).port_flags & (PFLAG_INSTALLED | PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST), 0);
    EXPECT_EQ(port_lock, 1) << "the lock is given back";
    // And the block can be installed once there is memory again.
    ASSERT_EQ(port_install(0, 10240, 10240), 1);
}

// Room for neither ring, and room for the receive ring only.
INSTANTIATE_TEST_SUITE_P(Rooms, RingFailureTest, ::testing::Values(5000u, 15000u));

TEST_F(InstallTest, AFailedInstallOnASharedLineLeavesTheChainAlone) {
    attach_com3();
    ASSERT_EQ(port_install(0, 1024, 1024), 1);
    {
        HeapSqueeze squeeze(5000);
        EXPECT_EQ(port_install(2, 10240, 10240), 0);
    }
    EXPECT_EQ(vectors_get(0x0C), port_interrupt_entry(0));
    EXPECT_EQ(block(0).port_flags & (PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST),
              PFLAG_CHAIN_FIRST | PFLAG_CHAIN_LAST);
    EXPECT_EQ(block(2).port_flags & PFLAG_INSTALLED, 0);
}

} // namespace

namespace {

// A receiver that starts first sends its request before the sender has installed its port: the
// bytes wait in the UART and the line, and installing must hand every one of them on.
TEST_F(InstallTest, BytesThatArrivedBeforeInstallingReachTheRing) {
    com1.send("G12");
    reg(COM1, 5); // the UART looks at its line: the first byte waits in its receive register
    pump();
    ASSERT_EQ(port_install(0, 1024, 1024), 1);
    std::string got;
    for (int i = 0; i < 50 && got.size() < 3; ++i) {
        pump();
        uint8_t buf[8];
        size_t n = port_get_bytes(buf, sizeof buf);
        got.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_EQ(got, "G12");
}

} // namespace
