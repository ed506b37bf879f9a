// How a line ends: every byte the peer sent reaches the port before the carrier drops, and a
// peer that stops reading ends the line instead of holding the sender for ever.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "serial_fixture.h"

namespace {

class LineEndTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        ASSERT_EQ(port_install(0, 10240, 10240), 1);
        port_set_line(0, 8, 0, 1);
        port_set_flow(PORT_FLOW_RTS);
    }
    // Everything the port receives until the carrier is gone and nothing is left (bounded).
    static std::string drain_until_carrier_lost() {
        std::string got;
        for (int round = 0; round < 5000; ++round) {
            while (port_rx_ready())
                got.push_back(static_cast<char>(port_get_byte()));
            if (!port_carrier() && !port_rx_ready()) break;
            task_yield();
        }
        return got;
    }
    // Keeps the port fed with `chunk` while the peer takes nothing, until the transmitter has
    // stayed busy for 50 rounds (the queue beyond the UART is at its budget). False if it never
    // filled within the bound.
    static bool fill_until_peer_stops_taking(const std::string& chunk) {
        int idle_rounds = 0;
        for (int round = 0; round < 20000 && idle_rounds < 50; ++round) {
            if (port_tx_empty()) {
                port_put_bytes(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
                idle_rounds = 0;
            } else {
                ++idle_rounds;
            }
            task_yield();
        }
        return idle_rounds == 50;
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + (i >> 8));
    return s;
}

// The peer's last words and then its read side gone: our next write fails before we have read
// them. They must still all arrive, and the carrier drop only after them.
TEST_F(LineEndTest, BytesSentBeforeAFailedWriteAllArrive) {
    const std::string sent = pattern(6000);
    com1.send(sent);
    ASSERT_EQ(::shutdown(com1.far, SHUT_RD), 0);
    port_put_bytes(reinterpret_cast<const uint8_t*>("answer"), 6);
    EXPECT_EQ(drain_until_carrier_lost(), sent);
    EXPECT_EQ(port_carrier(), 0);
}

// The receive side held back by RTS (a full port ring) while the peer has gone: the bytes wait
// in the line, and the carrier stays up until they have all been taken.
TEST_F(LineEndTest, CarrierWaitsForInputHeldBackByFlowControl) {
    const std::string sent = pattern(30000); // more than the port's receive ring
    com1.send(sent);
    ::close(com1.far);
    com1.far = -1;
    for (int i = 0; i < 200; ++i)
        task_yield(); // nothing taken: the port ring fills and RTS drops
    EXPECT_EQ(port_carrier(), 1) << "bytes are still waiting";
    EXPECT_EQ(drain_until_carrier_lost(), sent);
    EXPECT_EQ(port_carrier(), 0);
}

// A peer that is there but never reads: once the host has taken nothing for the stall time
// the line counts as gone, and what is queued drains into nothing.
TEST_F(LineEndTest, APeerThatStopsReadingEndsTheLine) {
    int small = 4096;
    setsockopt(com1.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string chunk = pattern(4096);
    uint64_t start = clock_now_ns();
    uint64_t limit = start + LINE_STALL_NS * 2;
    while (port_carrier() && clock_now_ns() < limit) {
        if (port_tx_empty()) {
            port_put_bytes(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        }
        task_yield();
    }
    EXPECT_EQ(port_carrier(), 0);
    // The kernel's buffers fill within the first tick or two; the stall counts from then.
    uint64_t waited = clock_now_ns() - start;
    EXPECT_GE(waited, LINE_STALL_NS) << "not before the stall time";
    EXPECT_LE(waited, LINE_STALL_NS + 2'000'000'000ull);
    for (int i = 0; i < 50 && !port_tx_empty(); ++i)
        task_yield();
    EXPECT_EQ(port_tx_empty(), 1) << "the queued bytes drain into nothing";
}

// What is queued beyond the UART is all garbage to the peer's receiver after a resend request:
// ahead of a peer that takes nothing it stays within two ticks at the programmed rate (115200
// bit/s here), while the port's own send ring fills behind it.
TEST_F(LineEndTest, LittleIsQueuedAheadOfAPeerThatTakesNothing) {
    const std::string chunk = pattern(1024);
    size_t accepted = 0;
    int idle_rounds = 0;
    for (int round = 0; round < 20000 && idle_rounds < 50; ++round) {
        if (port_tx_empty()) {
            port_put_bytes(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
            accepted += chunk.size();
            idle_rounds = 0;
        } else {
            ++idle_rounds;
        }
        task_yield();
    }
    ASSERT_EQ(idle_rounds, 50) << "the line never filled";
    EXPECT_EQ(port_carrier(), 1);
    std::string queued = com1.take();
    const size_t budget = LINE_QUEUE_TICKS * TICK_NS * 11520 / 1000000000ull;
    EXPECT_LE(queued.size(), budget);
    EXPECT_GE(queued.size(), budget / 2) << "the budget is used";
    std::string chunks;
    while (chunks.size() < queued.size())
        chunks += chunk;
    EXPECT_EQ(queued, chunks.substr(0, queued.size())) << "in order";
    ::close(com1.far); // the queued rest goes nowhere at the close, without a wait
    com1.far = -1;
}

// Short messages with waits between them (a restart, then its acknowledgement awaited) vanish at
// once into a buffer further on that the wait let empty. That says nothing of the line: the
// budget stays what it was, and a peer that then stops taking still finds no more queued ahead
// of it than two ticks at the programmed rate.
TEST_F(LineEndTest, MessagesABufferSwallowsLeaveTheBudgetAlone) {
    const std::string message = pattern(900);
    std::string got;
    for (int round = 0; round < 8; ++round) {
        port_put_bytes(reinterpret_cast<const uint8_t*>(message.data()), message.size());
        for (int i = 0; i < 200; ++i) {
            task_yield();
            got += com1.take();
        }
    }
    ASSERT_EQ(got.size(), 8 * message.size());
    ASSERT_TRUE(fill_until_peer_stops_taking(pattern(1024))) << "the line never filled";
    const size_t budget = LINE_QUEUE_TICKS * TICK_NS * 11520 / 1000000000ull;
    EXPECT_LE(com1.take().size(), budget);
    ::close(com1.far);
    com1.far = -1;
}

// A peer that takes a fixed share each tick gets a stream at its own rate, and what waits for it
// in the host stays within a few ticks of that rate, though the port was programmed for less
// (the rate seen to drain counts, not the programmed one).
TEST_F(LineEndTest, QueueFollowsTheRateThePeerDrains) {
    constexpr size_t per_tick = 1500; // 27 KB/s against the programmed 11.5 KB/s
    std::string sent;
    for (size_t i = 0; i < 400000; ++i)
        sent.push_back(static_cast<char>(i * 13 + (i >> 9)));
    size_t put = 0;
    std::string got;
    size_t most_waiting = 0;
    uint32_t tick = tick_bios_count();
    int ticks = 0;
    for (int round = 0; round < 200000 && ticks < 150; ++round) {
        if (port_tx_empty() && put < sent.size()) {
            size_t n = std::min<size_t>(4096, sent.size() - put);
            port_put_bytes(reinterpret_cast<const uint8_t*>(sent.data() + put), n);
            put += n;
        }
        task_yield();
        if (tick_bios_count() == tick) continue;
        tick = tick_bios_count();
        ++ticks;
        int waiting = 0;
        ioctl(com1.far, FIONREAD, &waiting);
        if (ticks > 30) most_waiting = std::max(most_waiting, static_cast<size_t>(waiting));
        char buf[per_tick];
        ssize_t n = ::read(com1.far, buf, per_tick);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(ticks, 150);
    EXPECT_EQ(got, sent.substr(0, got.size()));
    // The programmed rate alone would give about 630 bytes a tick.
    EXPECT_GE(got.size(), 110 * per_tick) << "the stream follows the peer";
    EXPECT_LE(most_waiting, (LINE_QUEUE_TICKS + 2) * per_tick) << "little waits in the host";
}

// A resend request read while a burst is queued beyond the UART: nothing of the old stream leaves
// after it (what the host had already taken is all the peer gets of it, then the new stream),
// and every request that finds the queue full of wasted bytes leaves less queued ahead of the
// peer, though a buffer further on that swallowed everything made the line look fast.
TEST_F(LineEndTest, ARestartDropsTheOldStreamAndWastedBurstsQueueLess) {
    const std::string chunk = pattern(4096);
    // A buffer further on swallows what comes at once: the rate seen runs far above the line's.
    for (int round = 0; round < 3000; ++round) {
        if (port_tx_empty())
            port_put_bytes(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        task_yield();
        com1.take();
    }
    const Line& l = line_units[0];
    uint32_t window = l.window.bytes;
    ASSERT_EQ(window, LINE_WINDOW_CEILING);
    std::string queued;
    for (int burst = 0; burst < 6; ++burst) {
        // The peer stops taking; the queue beyond the UART fills to its budget.
        ASSERT_TRUE(fill_until_peer_stops_taking(chunk)) << "the line never filled";
        port_restart_tx(1u << 20);
        EXPECT_LT(l.window.bytes, window) << "burst " << burst;
        window = l.window.bytes;
        const std::string fresh = "RESTART" + std::to_string(burst);
        port_put_bytes(reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size());
        std::string got;
        for (int i = 0; i < 400 && got.find(fresh) == std::string::npos; ++i) {
            task_yield();
            got += com1.take();
        }
        ASSERT_GE(got.size(), fresh.size()) << "burst " << burst;
        EXPECT_EQ(got.substr(got.size() - fresh.size()), fresh) << "nothing old after it";
        queued = got.substr(0, got.size() - fresh.size());
        std::string chunks;
        while (chunks.size() < queued.size() + chunk.size())
            chunks += chunk;
        EXPECT_NE(chunks.find(queued), std::string::npos) << "the old stream, in order";
    }
    EXPECT_LE(window, LINE_WINDOW_CEILING / 32);
    EXPECT_LE(queued.size(), 2 * window + 64) << "what waited was held to the window";
}

} // namespace
