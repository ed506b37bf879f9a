// The run's port set-up and teardown: the speed argument reaching the divisor, the flow mode,
// the port put back as found; refused parameters never touch the port.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/power_on.h"
#include "driver/port_setup.h"
#include "kernel/kernel.h"
#include "platform/dos/console.h"
#include "platform/host/clock.h"
#include "platform/host/host.h"
#include "platform/machine/cpu.h"
#include "platform/machine/idle.h"
#include "platform/machine/io.h"
#include "platform/machine/pic.h"
#include "platform/machine/tick.h"
#include "platform/machine/uart.h"
#include "platform/machine/vectors.h"
#include "serial/port.h"
#include "serial/port_block.h"

namespace {

// Base I/O address of the first serial port. The offsets used here are +0 for data or the low
// divisor byte, +1 for the interrupt enable register or the high divisor byte, +3 for line control
// and +4 for modem control.
constexpr uint16_t COM1 = 0x3F8;

// Bit 7 of line control maps the divisor latch over offsets 0 and 1. The old line control value is
// written back, so later reads at those offsets reach the ordinary registers again. Divisor 57600
// is 0xE100: 0x00 from the low byte, 0xE1 from the high one.
uint16_t divisor() {
    uint8_t lcr = io_in(COM1 + 3);
    io_out(COM1 + 3, lcr | 0x80);
    uint16_t d = static_cast<uint16_t>(io_in(COM1) | io_in(COM1 + 1) << 8);
    io_out(COM1 + 3, lcr);
    return d;
}

class PortSetupTest : public ::testing::Test {
  protected:
    // Stays -1 if socketpair fails. TearDown still runs after a failed SetUp, and closing -1
    // merely returns an error.
    int sv[2] = {-1, -1};
    void SetUp() override {
        power_on(task_yield);
        uart_reset();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // A socket is two-way, so one end serves as both descriptors. The other end stays open
        // until TearDown.
        uart_attach_fds(0, sv[0], sv[0]);
    }
    void TearDown() override {
        // A test that stops between set-up and teardown leaves the port installed, so it is taken
        // out here while the UART and sockets still exist.
        if (port_blocks[0].port_flags & PFLAG_INSTALLED) port_uninstall(0);
        uart_reset();
        ::close(sv[0]);
        ::close(sv[1]);
        clock_use_virtual(false);
    }
};

// Below 57600 the expected divisor is 115200 / speed, rounded down: 38400 gives 3 and 57599 gives
// 2. From 57600 upwards it is 1.
struct SpeedCase {
    int32_t speed;
    uint16_t divisor;
};

void PrintTo(const SpeedCase& c, std::ostream* os) {
    *os << c.speed << " bit/s, divisor " << c.divisor;
}

class SpeedTest : public PortSetupTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SpeedTest, TheSpeedReachesTheDivisorAndTheRunIsPutBack) {
    // As found: 9600 7E1, DTR low, no interrupts.
    io_out(COM1 + 3, 0x80);
    // 115200 / 12 = 9600. The latch was opened by the 0x80 above, and both divisor bytes must go
    // in before the next line control write closes it.
    io_out(COM1, 12);
    io_out(COM1 + 1, 0);
    io_out(COM1 + 3, 0x1A);
    io_out(COM1 + 4, 0x00);
    // IRQ 4, the first port's line, arrives at vector 8 + 4 = 0x0C.
    InterruptHandler vector_found = vectors_get(0x0C);

    port_setup(1, GetParam().speed);
    EXPECT_EQ(divisor(), GetParam().divisor);
    EXPECT_EQ(io_in(COM1 + 3), 0x03) << "8 data bits, no parity, one stop bit";
    EXPECT_EQ(port_flow_state(), 0x07);
    EXPECT_EQ(port_blocks[0].tx_msr_mask, 0x10) << "sending waits for CTS";
    EXPECT_EQ(port_blocks[0].rx_size, RX_RING_SIZE);
    EXPECT_EQ(port_blocks[0].tx_size, RING_SIZE);

    port_teardown();
    EXPECT_EQ(divisor(), 12);
    EXPECT_EQ(io_in(COM1 + 3), 0x1A);
    EXPECT_EQ(io_in(COM1 + 1), 0x00);
    // Modem control was 0x00 before the run, so DTR is not put back as found. The mask leaves the
    // other bits of this register unchecked.
    EXPECT_EQ(io_in(COM1 + 4) & 0x01, 0x01) << "DTR stays raised";
    EXPECT_EQ(vectors_get(0x0C), vector_found);
}

// 2 is the lowest speed accepted: its divisor 57600 still fits 16 bits, while speed 1 would need
// 115200.
INSTANTIATE_TEST_SUITE_P(Table, SpeedTest,
                         ::testing::Values(SpeedCase{57600, 1}, SpeedCase{115200, 1},
                                           SpeedCase{2000000000, 1}, SpeedCase{38400, 3},
                                           SpeedCase{57599, 2}, SpeedCase{2400, 48},
                                           SpeedCase{2, 57600}));

// Global because the exit hook takes no argument from the test. It is set before EXPECT_EXIT, so
// the child process has the value too.
InterruptHandler vector_before;
void* volatile heap_taken[512]; // reachable, so the leak check at a child's exit is quiet

// Runs after the exit hook: whether the port was left alone.
void report_untouched() {
    std::fprintf(stderr, " vector=%s installed=%d",
                 vectors_get(0x0C) == vector_before ? "untouched" : "changed",
                 port_blocks[0].port_flags & PFLAG_INSTALLED);
    // EXPECT_EXIT matches only stderr, so the console rows are copied there for the pattern to
    // find a message shown on the screen.
    char row[CONSOLE_COLUMNS + 1];
    for (int r = 1; r <= CONSOLE_ROWS; ++r) {
        console_row_text(r, row);
        std::fprintf(stderr, "|%s", row);
    }
}

struct Refused {
    int16_t port;
    int32_t speed;
    const char* message;
};

void PrintTo(const Refused& c, std::ostream* os) {
    *os << "port " << c.port << ", speed " << c.speed;
}

class RefusedTest : public PortSetupTest, public ::testing::WithParamInterface<Refused> {};

// The body runs in a child process, so its console reset and restorer do not reach the parent. The
// pattern wants the message after "installed=0", which means it must be found in the rows that the
// hook prints last.
TEST_P(RefusedTest, IsRefusedWithCodeOneBeforeThePortIsTouched) {
    vector_before = vectors_get(0x0C);
    EXPECT_EXIT(
        {
            console_reset();
            host_add_restorer({report_untouched, nullptr});
            port_setup(GetParam().port, GetParam().speed);
        },
        ::testing::ExitedWithCode(1),
        std::string("vector=untouched installed=0.*") + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedTest,
    ::testing::Values(Refused{0, 2400, "port number must be 1 to 8"},
                      Refused{9, 2400, "port number must be 1 to 8"},
                      Refused{-1, 2400, "port number must be 1 to 8"},
                      Refused{1, 1, "line speed must be a number of at least 2"},
                      Refused{1, 0, "line speed must be a number of at least 2"},
                      Refused{1, -2400, "line speed must be a number of at least 2"}));

// Installing and uninstalling once leaves the task's record in place, so the later failure comes
// from the rings. Blocks of 60000 bytes and then of 1000 use up the memory, with one counter
// keeping both loops inside the 512 slots. Here the message comes before the hook's report, so it
// is on stderr itself.
TEST_F(PortSetupTest, RingsThatCannotBeAllocatedStopWithThree) {
    vector_before = vectors_get(0x0C);
    EXPECT_EXIT(
        {
            port_install(0, 16, 16); // the task's record exists
            port_uninstall(0);
            host_add_restorer({report_untouched, nullptr});
            int n = 0;
            for (void* p; n < 512 && (p = mem_alloc(60000)) != nullptr;)
                heap_taken[n++] = p;
            for (void* p; n < 512 && (p = mem_alloc(1000)) != nullptr;)
                heap_taken[n++] = p;
            port_setup(1, 2400);
        },
        ::testing::ExitedWithCode(3),
        "No memory for the port's buffers\r\n vector=untouched installed=0");
}

} // namespace
