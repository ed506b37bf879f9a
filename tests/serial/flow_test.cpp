// Flow control against a peer on a socketpair: RTS and XOFF/XON at the water marks, a peer's
// XOFF holding the sender until XON or the time-out, and the flow-mode operations.
#include "serial_fixture.h"

namespace {

constexpr uint8_t RTS = 0x02;

class FlowTest : public SerialTest {
  protected:
    void install(uint8_t mode) {
        ASSERT_EQ(port_install(0, 10240, 10240), 1);
        port_set_line(0, 8, 0, 1);
        port_set_flow(mode);
        com1.take();
    }
    // Feeds n bytes of 'A' and lets the handler store them.
    void feed(size_t n) {
        com1.send(std::string(n, 'A'));
        pump(8);
    }
    static bool rts_up() { return (reg(COM1, 4) & RTS) != 0; }
    static void read_down_to(uint16_t count) {
        while (block(0).rx_count > count)
            ASSERT_EQ(port_get_byte(), 'A');
    }
};

TEST_F(FlowTest, RtsDropsAtTheHighWaterMarkAndRisesBelowTheLowWaterMark) {
    install(PORT_FLOW_RTS);
    feed(7679);
    ASSERT_EQ(block(0).rx_count, 7679);
    EXPECT_TRUE(rts_up());
    feed(1);
    ASSERT_EQ(block(0).rx_count, 7680);
    EXPECT_FALSE(rts_up()) << "RTS drops when the 7680th byte is stored";
    EXPECT_NE(block(0).flow_state & STATE_RTS_LOWERED, 0);

    read_down_to(5120);
    EXPECT_FALSE(rts_up()) << "still at the low-water mark";
    ASSERT_EQ(port_get_byte(), 'A');
    EXPECT_TRUE(rts_up()) << "below 5120 waiting bytes RTS rises";
    EXPECT_EQ(block(0).flow_state & STATE_RTS_LOWERED, 0);
}

TEST_F(FlowTest, BytesHeldBackByRtsArriveWhenItRisesAndNoneIsLost) {
    install(PORT_FLOW_RTS);
    feed(7680);
    ASSERT_FALSE(rts_up());
    // With RTS low the peer's further bytes stay on its side of the line.
    std::string more;
    for (int i = 0; i < 6000; ++i)
        more.push_back(static_cast<char>('a' + i % 26));
    com1.send(more);
    pump(8);
    EXPECT_LE(block(0).rx_count, 7680 + 16) << "at most a FIFO's worth after RTS dropped";
    std::string expected = std::string(7680, 'A') + more;
    std::string got;
    bool refilled = false, back_at_mark = false;
    size_t first_total = block(0).rx_count;
    for (int guard = 0; guard < 100 && got.size() < expected.size(); ++guard) {
        pump(8);
        for (int i = 0; i < 1000 && port_rx_ready(); ++i) {
            got.push_back(static_cast<char>(port_get_byte()));
            // More in hand than at first: RTS rose and the held-back bytes came in.
            if (got.size() + block(0).rx_count > first_total) refilled = true;
            if (refilled && block(0).rx_count >= 7680 && !rts_up()) back_at_mark = true;
        }
    }
    EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes of " << expected.size();
    EXPECT_TRUE(back_at_mark) << "the held-back flood reached the mark again and RTS dropped";
    EXPECT_EQ(block(0).line_errors & LERR_OVERFLOW, 0);
}

TEST_F(FlowTest, XoffGoesOutAtTheHighWaterMarkAndXonAtTheLowWaterMark) {
    install(PORT_FLOW_RTS | PORT_FLOW_OBEY_XON | PORT_FLOW_SEND_XOFF); // 07h, CTS is up
    feed(7679);
    pump();
    EXPECT_EQ(com1.take(), "");
    feed(1);
    pump();
    EXPECT_FALSE(rts_up());
    EXPECT_EQ(com1.take(), "\x13");
    EXPECT_NE(block(0).flow_mode & PORT_FLOW_XOFF_SENT, 0);
    read_down_to(5120);
    pump();
    EXPECT_EQ(com1.take(), "");
    ASSERT_EQ(port_get_byte(), 'A');
    pump();
    EXPECT_TRUE(rts_up());
    EXPECT_EQ(com1.take(), "\x11");
    EXPECT_EQ(block(0).flow_mode & (PORT_FLOW_XOFF_SENT | PORT_FLOW_XON_WAITING), 0);
}

TEST_F(FlowTest, AFloodPastTheMarkGetsAnXoffForEachByteAndOneXon) {
    // RTS is not watched here, so the peer goes on: every byte from the mark on queues its XOFF
    // again (in case one was lost), and the way down past the low mark sends one XON.
    install(PORT_FLOW_SEND_XOFF);
    feed(7700);
    pump();
    EXPECT_EQ(com1.take(), std::string(7700 - 7680 + 1, '\x13'));
    read_down_to(5120);
    ASSERT_EQ(port_get_byte(), 'A');
    pump();
    EXPECT_EQ(com1.take(), "\x11");
    feed(2600);
    pump();
    EXPECT_EQ(com1.take(), std::string(5119 + 2600 - 7680 + 1, '\x13'));
}

TEST_F(FlowTest, ReleasingAnXoffLetsTheHeldBytesGo) {
    install(PORT_FLOW_OBEY_XON);
    com1.send("\x13");
    pump();
    port_put_byte('x');
    pump();
    EXPECT_EQ(com1.take(), "");
    port_release_xoff();
    pump();
    EXPECT_EQ(com1.take(), "x");
    EXPECT_EQ(block(0).flow_state & STATE_HELD_BY_XOFF, 0);
    port_release_xoff(); // not held: nothing to do
    EXPECT_EQ(com1.take(), "");
}

TEST_F(FlowTest, PurgingAfterAnXoffQueuesAnXon) {
    install(PORT_FLOW_SEND_XOFF);
    feed(7680);
    pump();
    ASSERT_EQ(com1.take(), "\x13");
    port_purge_rx();
    pump();
    EXPECT_EQ(com1.take(), "\x11");
    EXPECT_EQ(port_rx_ready(), 0);
    EXPECT_EQ(block(0).rx_count, 0);
}

TEST_F(FlowTest, AFullRingDropsTheByteAndFlagsOverflow) {
    ASSERT_EQ(port_install(0, 64, 64), 1);
    com1.send(std::string(70, 'A'));
    pump(8);
    EXPECT_EQ(block(0).rx_count, 63) << "a ring holds its size minus one";
    EXPECT_NE(block(0).line_errors & LERR_OVERFLOW, 0);
}

class HeldByXoffTest : public FlowTest,
                       public ::testing::WithParamInterface<std::pair<char, char>> {};

TEST_P(HeldByXoffTest, APeersXoffHoldsTheSenderUntilItsXon) {
    install(PORT_FLOW_OBEY_XON);
    com1.send(std::string(1, GetParam().first));
    pump();
    EXPECT_NE(block(0).flow_state & STATE_HELD_BY_XOFF, 0);
    port_put_byte('x');
    port_put_byte('y');
    pump();
    EXPECT_EQ(com1.take(), "");
    EXPECT_EQ(port_tx_empty(), 0);
    com1.send(std::string(1, GetParam().second));
    pump();
    EXPECT_EQ(com1.take(), "xy");
    EXPECT_EQ(port_tx_empty(), 1);
    EXPECT_EQ(port_rx_ready(), 0) << "XON and XOFF are taken out of the data";
}

INSTANTIATE_TEST_SUITE_P(PlainAndTopBit, HeldByXoffTest,
                         ::testing::Values(std::pair<char, char>{'\x13', '\x11'},
                                           std::pair<char, char>{'\x93', '\x91'},
                                           std::pair<char, char>{'\x13', '\x91'}));

TEST_F(FlowTest, AnXoffLapsesAfterTenSeconds) {
    install(PORT_FLOW_OBEY_XON);
    com1.send("\x13");
    pump();
    port_put_byte('x');
    pump();
    tick_advance_virtual(181); // 100 tenths are 182 ticks
    pump();
    EXPECT_EQ(com1.take(), "") << "still held just before the time-out";
    tick_advance_virtual(2);
    pump();
    EXPECT_EQ(com1.take(), "x");
    EXPECT_EQ(block(0).flow_state & STATE_HELD_BY_XOFF, 0);
}

TEST_F(FlowTest, EachFurtherXoffStartsTheTimeAgain) {
    install(PORT_FLOW_OBEY_XON);
    com1.send("\x13");
    pump();
    port_put_byte('x');
    tick_advance_virtual(150);
    com1.send("\x13");
    pump();
    tick_advance_virtual(150);
    pump();
    EXPECT_EQ(com1.take(), "");
    tick_advance_virtual(40);
    pump();
    EXPECT_EQ(com1.take(), "x");
}

TEST_F(FlowTest, WithoutObeyingXonTheyAreData) {
    install(PORT_FLOW_RTS);
    com1.send("\x13\x11\x03");
    pump();
    port_put_byte('x');
    pump();
    EXPECT_EQ(com1.take(), "x");
    EXPECT_EQ(port_get_byte(), 0x13);
    EXPECT_EQ(port_get_byte(), 0x11);
    EXPECT_EQ(port_get_byte(), 0x03);
}

TEST_F(FlowTest, CtrlCAndCtrlKAreTakenOutAndFlagged) {
    install(PORT_FLOW_CTRL_CK);
    com1.send("a\x03"
              "b\x8B"
              "c");
    pump();
    EXPECT_NE(block(0).flow_state & STATE_CTRL_CK, 0);
    EXPECT_EQ(port_get_byte(), 'a');
    EXPECT_EQ(port_get_byte(), 'b');
    EXPECT_EQ(port_get_byte(), 'c');
    EXPECT_EQ(port_rx_ready(), 0);
}

TEST_F(FlowTest, AnXonWinsOverAWaitingXoff) {
    install(PORT_FLOW_SEND_XOFF);
    CpuFlags saved = cpu_save_disable();
    block(0).flow_mode |= PORT_FLOW_XON_WAITING;
    block(0).flow_state |= STATE_XOFF_WAITING;
    port_kick(&block(0));
    cpu_restore(saved);
    pump();
    EXPECT_EQ(com1.take(), "\x11");
    EXPECT_EQ(block(0).flow_state & STATE_XOFF_WAITING, 0) << "the XOFF is dropped";
    EXPECT_EQ(block(0).flow_mode & (PORT_FLOW_XON_WAITING | PORT_FLOW_XOFF_SENT), 0);
}

TEST_F(FlowTest, SetFlowKeepsTheLowBitsAndTheCtsRequirement) {
    install(0x17);
    EXPECT_EQ(block(0).flow_mode, 0x07);
    EXPECT_EQ(block(0).tx_msr_mask, 0x10);
    EXPECT_EQ(port_flow_state(), 0x07);

    // Held by a peer's XOFF, an XOFF of our own waiting, RTS lowered: mode 01h undoes the first
    // two and lets sending go on; RTS is not raised by it. (The peer's XOFF comes first: with
    // RTS low it would not be let in.)
    com1.send("\x13");
    pump();
    feed(7680);
    pump();
    ASSERT_EQ(com1.take(), "\x13");
    ASSERT_NE(block(0).flow_state & STATE_HELD_BY_XOFF, 0);
    // CTS "down" (a mask the test line's CTS cannot meet), so an XOFF can wait.
    CpuFlags saved = cpu_save_disable();
    block(0).tx_msr_mask = 0x01;
    block(0).flow_state |= STATE_XOFF_WAITING;
    cpu_restore(saved);
    port_put_byte('x');
    pump();
    EXPECT_EQ(com1.take(), "");
    port_set_flow(0x01);
    pump();
    EXPECT_EQ(block(0).tx_msr_mask, 0xFF);
    EXPECT_EQ(block(0).flow_state & (STATE_HELD_BY_XOFF | STATE_XOFF_WAITING), 0);
    EXPECT_EQ(com1.take(), "x") << "released, and the waiting XOFF is gone";
    EXPECT_FALSE(rts_up());
    EXPECT_EQ(port_flow_state(), 0x01);
}

} // namespace
