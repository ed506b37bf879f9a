// The UART's polled runs (io_receive_run, io_send_run) against the register loops they stand
// for: the same bytes, and the model left in the same state.
#include <cstdlib>
#include <random>
#include <vector>

#include "common/uart_peer.h"
#include "core_fixture.h"
#include "platform/host/clock.h"
#include "platform/machine/idle.h"
#include "platform/machine/uart.h"

namespace {

// The core at power-on, COM1 and COM3 wired to socketpairs whose far ends the test plays.
class UartRunTest : public CoreTest {
  protected:
    Peer com1, com3;

    void SetUp() override {
        CoreTest::SetUp();
        uart_reset();
        attach_peer(com1, 0);
        attach_com3();
    }
    void TearDown() override {
        uart_reset();
        com1.close_all();
        com3.close_all();
        CoreTest::TearDown();
    }
    void attach_com3() {
        attach_peer(com3, 2);
    } // Both units with the same FIFO setting and the receive interrupt enabled, so the
    // identification register shows where the FIFO stands against its trigger level.
    static void configure(uint8_t fcr) {
        for (uint16_t base : {COM1, COM3}) {
            set_reg(base, 2, fcr);
            set_reg(base, 1, 0x01);
        }
    }
    void feed_both(const std::string& data) {
        com1.send(data);
        com3.send(data);
        pump();
    }
};

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Byte by byte as a handler's loop does: receive buffer, then line status.
uint8_t loop_step(uint16_t base, uint8_t* lsr) {
    uint8_t c = reg(base, 0);
    *lsr = reg(base, 5);
    return c;
}

struct ReceiveCase {
    uint8_t fcr;
    uint32_t take;
};

void PrintTo(const ReceiveCase& c, std::ostream* os) {
    *os << "FCR " << std::hex << int{c.fcr} << std::dec << "h, take " << c.take;
}

class UartReceiveRunTest : public UartRunTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(UartReceiveRunTest, MatchesTheRegisterLoop) {
    const ReceiveCase& c = GetParam();
    configure(c.fcr);
    std::string data = random_bytes(100, c.take);
    for (char& ch : data) // no byte the run would stop at
        if ((ch & 0x7F) < 32) ch = 'x';
    feed_both(data);
    ASSERT_EQ(reg(COM1, 5) & 0x01, 0x01);

    std::vector<uint8_t> by_loop, by_run(c.take);
    for (uint32_t i = 0; i < c.take; ++i) {
        uint8_t lsr;
        by_loop.push_back(loop_step(COM1, &lsr));
        ASSERT_EQ(lsr & 0x1F, 0x01) << "byte " << i;
    }
    uint32_t got = io_receive_run(COM3, by_run.data(), c.take, 0);
    ASSERT_EQ(got, std::min<uint32_t>(c.take, static_cast<uint32_t>(data.size()) - 1));
    by_run.resize(got);
    by_loop.resize(got);
    EXPECT_EQ(by_run, by_loop);
    for (uint32_t i = got; i < c.take; ++i) { // the loop took these too
        uint8_t lsr;
        by_run.push_back(loop_step(COM3, &lsr));
    }

    // The rest drains the same way on both, the FIFO level seen at each step.
    for (size_t i = c.take; i <= data.size(); ++i) {
        ASSERT_EQ(reg(COM1, 2), reg(COM3, 2)) << "identification before byte " << i;
        ASSERT_EQ(reg(COM1, 5), reg(COM3, 5)) << "status before byte " << i;
        if (i == data.size()) break;
        uint8_t l1, l3;
        ASSERT_EQ(loop_step(COM1, &l1), loop_step(COM3, &l3)) << "byte " << i;
        ASSERT_EQ(l1, l3) << "status after byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(FifoSettingsAndRuns, UartReceiveRunTest,
                         ::testing::Values(ReceiveCase{0xC1, 1}, ReceiveCase{0xC1, 14},
                                           ReceiveCase{0xC1, 15}, ReceiveCase{0xC1, 16},
                                           ReceiveCase{0x81, 17}, ReceiveCase{0x41, 40},
                                           ReceiveCase{0x01, 33}, ReceiveCase{0xC1, 99},
                                           ReceiveCase{0x00, 7}, ReceiveCase{0x00, 99}));

TEST_F(UartRunTest, AReceiveRunEndsAfterTheFirstStopByte) {
    configure(0xC1);
    std::string data = random_bytes(60, 7);
    for (char& ch : data)
        if ((ch & 0x7F) < 32) ch = 'y';
    data[37] = static_cast<char>(0x93); // XOFF with the top bit set
    data[45] = 0x11;
    feed_both(data);
    uint8_t got[64];
    uint32_t xon_xoff = (1u << 0x11) | (1u << 0x13);
    ASSERT_EQ(io_receive_run(COM3, got, sizeof got, xon_xoff), 38u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 38), data.substr(0, 38));
    ASSERT_EQ(io_receive_run(COM3, got, sizeof got, xon_xoff), 8u);
    EXPECT_EQ(got[7], 0x11);
    // Stop bytes of another set are data.
    ASSERT_EQ(io_receive_run(COM1, got, sizeof got, (1u << 0x03) | (1u << 0x0B)), 59u);
}

TEST_F(UartRunTest, ARunIsRefusedWhereTheRegistersTakeTheLongWay) {
    configure(0xC1);
    feed_both(std::string(20, 'a'));
    uint8_t got[32];
    set_reg(COM1, 3, 0x83); // divisor latch open: offset 0 is the divisor
    EXPECT_EQ(io_receive_run(COM1, got, sizeof got, 0), 0u);
    EXPECT_EQ(io_send_run(COM1, got, sizeof got), 0u);
    set_reg(COM1, 3, 0x43); // in break: bytes written go nowhere
    EXPECT_EQ(io_send_run(COM1, got, sizeof got), 0u);
    set_reg(COM1, 3, 0x03);
    EXPECT_EQ(io_receive_run(static_cast<uint16_t>(COM1 + 5), got, sizeof got, 0), 0u);
    EXPECT_EQ(io_receive_run(0x3B8, got, sizeof got, 0), 0u); // no UART there
}

TEST_F(UartRunTest, ASendRunReachesThePeerInOrderBetweenSingleBytes) {
    // Within what the line queues ahead of a peer that has not read yet.
    std::string data = random_bytes(400, 3);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    set_reg(COM1, 0, p[0]);
    ASSERT_EQ(reg(COM1, 5) & 0x20, 0x20); // the status read that looks at the host first
    ASSERT_EQ(io_send_run(COM1, p + 1, 398), 398u);
    EXPECT_EQ(reg(COM1, 5) & 0x60, 0x60);
    set_reg(COM1, 0, p[399]);
    pump();
    EXPECT_EQ(com1.take(), data);
}

class PacedUartRunTest : public UartRunTest {
  protected:
    void SetUp() override {
        UartRunTest::SetUp();
        attach_paced(com1, 0);
        attach_paced(com3, 2);
        for (uint16_t base : {COM1, COM3})
            write_divisor(base, 48); // 2400 bit/s, 8N1: 240 bytes a second
    }
    static void let_pass(double bytes) {
        clock_advance_ns(static_cast<uint64_t>(bytes * 1e9 / 240));
    }
    // The register loop: bytes while the status says the holding register is empty.
    static size_t loop_send(uint16_t base, const uint8_t* p, size_t n) {
        size_t k = 0;
        while (k < n && (reg(base, 5) & 0x20))
            set_reg(base, 0, p[k++]);
        return k;
    }
};

// A send run takes, at one clock reading, what the register loop takes at that instant: up to
// the window the transmitter may run ahead of the clock, and as much again as the clock moves
// on. More would let the line outrun its rate; less would leave gaps on the wire.
TEST_F(PacedUartRunTest, ASendRunTakesWhatTheRegisterLoopTakesAtThatInstant) {
    std::string data = random_bytes(300, 5);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    size_t by_loop = 0, by_run = 0;
    // Each step lets the clock move on by a different number of bytes' time, part bytes too.
    for (double bytes_on : {0.0, 1.2, 7.0, 30.5, 3.0, 15.9, 16.0, 40.0}) {
        let_pass(bytes_on);
        size_t loop_before = by_loop, run_before = by_run;
        by_loop += loop_send(COM1, p + by_loop, data.size() - by_loop);
        while (by_run < data.size()) {
            uint32_t got =
                io_send_run(COM3, p + by_run, static_cast<uint32_t>(data.size() - by_run));
            if (got == 0) break;
            by_run += got;
        }
        ASSERT_EQ(by_run - run_before, by_loop - loop_before) << "after " << bytes_on;
        ASSERT_EQ(reg(COM1, 5), reg(COM3, 5)) << "status after " << bytes_on;
    }
    EXPECT_GT(by_loop, 100u);
    pump();
    EXPECT_EQ(com3.take(), data.substr(0, by_run));
    EXPECT_EQ(com1.take(), data.substr(0, by_loop));
}

// Once its window is full the transmitter takes bytes again a FIFO's worth at a time, not a
// byte as soon as one byte's time has passed: a program that looks less often than once a
// byte's time would otherwise write the line a byte a look. Taking them no later than that
// leaves no gap, since the window holds a FIFO's worth beyond the tick.
TEST_F(PacedUartRunTest, AFullTransmitterTakesBytesAgainAFifosWorthAtATime) {
    std::string data = random_bytes(200, 6);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    size_t sent = loop_send(COM1, p, data.size());
    ASSERT_GT(sent, 16u);
    ASSERT_LT(sent, 40u); // a FIFO and a tick: 29 bytes at 2400
    let_pass(15.5);
    EXPECT_EQ(reg(COM1, 5) & 0x20, 0) << "room for less than a FIFO's worth";
    EXPECT_EQ(io_send_run(COM1, p + sent, 50), 0u);
    let_pass(0.6);
    ASSERT_EQ(reg(COM1, 5) & 0x20, 0x20);
    EXPECT_EQ(loop_send(COM1, p + sent, data.size() - sent), 16u);
}

// The sixteen-byte search against a plain one, over stop sets of every size it handles.
TEST(UartRunStop, FindsTheFirstStopByteAsAPlainSearchWould) {
    const uint32_t sets[] = {1u << 0x11, (1u << 0x11) | (1u << 0x13),
                             (1u << 0x03) | (1u << 0x0B) | (1u << 0x11) | (1u << 0x13),
                             (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 31),
                             0xFFFFFFFFu};
    std::mt19937 rng(11);
    for (uint32_t stop : sets) {
        for (int round = 0; round < 300; ++round) {
            uint32_t k = static_cast<uint32_t>(rng() % 70);
            std::vector<uint8_t> d(k + 1);
            for (auto& b : d) // mostly printable, a control byte now and then
                b = (rng() % 9 == 0) ? static_cast<uint8_t>((rng() % 32) | (rng() & 0x80))
                                     : static_cast<uint8_t>(0x20 + rng() % 0x60);
            uint32_t want = k;
            for (uint32_t i = 0; i < k; ++i)
                if ((d[i] & 0x7F) < 32 && ((stop >> (d[i] & 0x7F)) & 1)) {
                    want = i + 1;
                    break;
                }
            ASSERT_EQ(uart_run_until_stop(d.data(), k, stop), want)
                << "set " << std::hex << stop << " round " << std::dec << round;
        }
    }
}

} // namespace
