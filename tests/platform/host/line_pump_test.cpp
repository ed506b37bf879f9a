// The host side of a COM port on its own, on a socket pair and the virtual clock: how much input
// the host gives between two idle calls, a paced line's bytes at their rate in both directions,
// and what the idle call watches while a paced line holds bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/line_pump.h"

namespace {

constexpr uint8_t UNIT = 0;
constexpr uint32_t FIFO = 16;

class LinePumpTest : public ::testing::Test {
  protected:
    int far = -1;
    Line& line = line_units[UNIT];
    LinePump& pump = line_pumps[UNIT];

    void TearDown() override {
        line_close(UNIT);
        if (far >= 0) ::close(far);
        unsetenv("KSZ_PACE");
        clock_use_virtual(false);
    }
    // The unit on one end of a socket pair at 9600 bit/s 8N1, paced or not, on the virtual clock.
    void open(bool paced) {
        clock_use_virtual(true);
        if (paced) setenv("KSZ_PACE", "1", 1);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        far = sv[1];
        line_open_fds(UNIT, sv[0], sv[0]);
        line_pump_start(pump, FIFO);
        line_pump_format(pump, format());
    }
    static LineFormat format() {
        LineFormat f;
        f.byte_ns = 10ull * 1000000000ull / f.bps;
        return f;
    }
    void peer_sends(size_t n) {
        std::string bytes(n, 'x');
        size_t sent = 0;
        while (sent < n) {
            ssize_t k = ::write(far, bytes.data() + sent, n - sent);
            ASSERT_GT(k, 0);
            sent += static_cast<size_t>(k);
        }
    }
    void take_all() { line.in_head = line.in_tail; }
};

// Between two idle calls the host gives at most one read's worth however often the receiver
// asks; the next service reads on.
TEST_F(LinePumpTest, InputBetweenIdleCallsStopsAtOneRead) {
    open(false);
    peer_sends(LINE_IN_LIMIT + 4096);
    EXPECT_TRUE(line_pump_service(pump).moved);
    EXPECT_EQ(line_in_count(line), LINE_IN_LIMIT);
    take_all();
    EXPECT_FALSE(line_pump_fetch(pump)) << "the read's worth is used up";
    EXPECT_TRUE(pump.rx_dry);
    EXPECT_EQ(line_in_count(line), 0u);
    EXPECT_TRUE(line_pump_service(pump).moved);
    EXPECT_EQ(line_in_count(line), 4096u);
}

TEST_F(LinePumpTest, PacedInputArrivesAByteTimeApart) {
    open(true);
    const uint64_t byte_ns = format().byte_ns;
    peer_sends(40);
    line_pump_service(pump);
    ASSERT_EQ(line_in_count(line), 40u);
    EXPECT_EQ(line_pump_paced_arrived(pump, 0, FIFO), 0u) << "the first byte starts now";
    clock_advance_ns(3 * byte_ns);
    EXPECT_EQ(line_pump_paced_arrived(pump, 0, FIFO), 3u);
    clock_advance_ns(100 * byte_ns);
    EXPECT_EQ(line_pump_paced_arrived(pump, 3, FIFO), FIFO) << "no more than the FIFO takes";
    // Bytes the FIFO could not take have waited meanwhile: they follow at once when it empties.
    line.in_head += FIFO;
    EXPECT_EQ(line_pump_paced_arrived(pump, 0, FIFO), FIFO);
}

// The transmitter runs a FIFO and a tick ahead of the wire; once full it takes bytes again only
// when a FIFO's worth fits, not a byte a look.
TEST_F(LinePumpTest, PacedOutputKeepsToItsWindow) {
    open(true);
    const uint64_t byte_ns = format().byte_ns;
    const uint32_t window = static_cast<uint32_t>((FIFO * byte_ns + TICK_NS - 1) / byte_ns + 1);
    std::vector<uint8_t> data(4096, 'y');
    bool room = true;
    EXPECT_EQ(line_pump_paced_run(pump, data.data(), 4096, true, &room), window);
    EXPECT_FALSE(room);
    EXPECT_EQ(line_pump_paced_run(pump, data.data(), 4096, false, &room), 0u);
    clock_advance_ns((FIFO - 1) * byte_ns);
    EXPECT_EQ(line_pump_paced_run(pump, data.data(), 4096, false, &room), 0u);
    EXPECT_FALSE(line_pump_tx(pump, false, true).room);
    clock_advance_ns(byte_ns);
    EXPECT_TRUE(line_pump_tx(pump, false, true).room);
    EXPECT_EQ(line_pump_paced_run(pump, data.data(), 4096, false, &room), FIFO);
    EXPECT_EQ(line_out_count(line), window + FIFO);
}

// While a paced line holds bytes not yet due it is not watched for more, and the idle call wakes
// once they are due (no sooner than a batch's wait).
TEST_F(LinePumpTest, APacedLineHoldingBytesWakesWhenTheyAreDue) {
    open(true);
    const uint64_t byte_ns = format().byte_ns;
    int fds[4];
    short events[4];
    int n = line_pump_poll_fds(pump, 0, fds, events, 4);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(events[0], POLLIN) << "an empty line is watched";
    peer_sends(100);
    line_pump_service(pump);
    ASSERT_EQ(line_in_count(line), 100u);
    EXPECT_EQ(line_pump_poll_fds(pump, 100, fds, events, 4), 0);
    uint64_t now = clock_now_ns();
    uint64_t at = line_pump_wake_at(pump, 100);
    EXPECT_GE(at, now + 100 * byte_ns);
    EXPECT_LE(at, now + 100 * byte_ns + 1000000);
}

// A line seen to drain slowly, its output held at the budget: once found still holding when
// due, the host's queue is looked at when all of it can have left, counted from the write, not
// at every service before, and no wake-up of its own comes between ticks; a peer that takes
// nothing still ends the line at the stall time.
TEST_F(LinePumpTest, ASlowQueueIsLookedAtOnceItCanHaveDrained) {
    open(false);
    constexpr uint64_t rate = 960; // bytes a second: a budget at its floor
    line.rate_seen = true;
    line.drain_per_s = rate;
    std::vector<uint8_t> data(LINE_QUEUE_FLOOR, 'z');
    line_out_put_run(line, data.data(), line_out_free(line));
    line_pump_service(pump);
    ASSERT_EQ(line_out_count(line), 0u) << "the host took the budget";
    ASSERT_EQ(line.host_bytes, LINE_QUEUE_FLOOR);
    line_out_put_run(line, data.data(), line_out_free(line));
    ASSERT_TRUE(line_pump_filled(line)) << "held at the budget";
    const uint64_t wrote = line.wrote_at;
    const uint64_t half = wrote + LINE_QUEUE_FLOOR / 2 * 1000000000ull / rate;
    const uint64_t all = wrote + LINE_QUEUE_FLOOR * 1000000000ull / rate;
    auto looks_at = [&](uint64_t at) {
        clock_advance_ns(at - clock_now_ns());
        uint64_t before = line.looked_at;
        line_pump_service(pump);
        return line.looked_at != before;
    };
    EXPECT_NE(line_pump_wake_at(pump, 0), 0u) << "not yet known to be slow";
    EXPECT_TRUE(looks_at(half + 1)) << "found still holding when due";
    EXPECT_EQ(line_pump_wake_at(pump, 0), 0u) << "the tick's service looks";
    for (uint64_t at = half + TICK_NS; at < all; at += TICK_NS)
        EXPECT_FALSE(looks_at(at)) << "nothing more can have drained yet";
    EXPECT_TRUE(looks_at(all + 1)) << "a socket frees a write once all of it is read";
    clock_advance_ns(LINE_STALL_NS);
    line_pump_service(pump);
    EXPECT_TRUE(line.write_failed) << "a peer that takes nothing ends the line";
}

} // namespace
