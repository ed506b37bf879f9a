// The byte operations on the current port against a peer on a socketpair: blocking waits, the
// rings' wrap-around, purges, the bulk forms, the line break.
#include <vector>

#include "serial_fixture.h"

namespace {

// An idle device that runs an action once, after a number of idle calls.
struct Later {
    // Counts down once per idle call, so a value of 5 runs the action on the fifth call; a value
    // of 1 or less runs it on the first.
    int calls_left;
    void (*action)(Later*);
    const Peer* peer;
    bool fired = false;
    // Registers this object's own address as the context, so the object must stay where it is
    // until the destructor unregisters it.
    void enroll() {
        idle_register(IdleDevice{[](void* ctx) {
                                     auto* l = static_cast<Later*>(ctx);
                                     if (!l->fired && --l->calls_left <= 0) {
                                         // Set before the action runs, so an idle call made from
                                         // inside the action could not start it a second time.
                                         l->fired = true;
                                         l->action(l);
                                         return true;
                                     }
                                     return false;
                                 },
                                 nullptr, this});
    }
    ~Later() { idle_unregister(this); }
};

// Repeatable noise from a 32-bit xorshift, one step a byte, keeping the top eight bits. A zero
// state would stay zero for ever, hence the forced low bit; it also makes seeds 6 and 7 give the
// same string.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed | 1;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class OpsTest : public SerialTest {
  protected:
    // Both rings get the same size. A failed assertion here leaves only this helper, and the
    // calling test goes on.
    void install(uint16_t ring, uint8_t mode = 0) {
        ASSERT_EQ(port_install(0, ring, ring), 1);
        port_set_line(0, 8, 0, 1);
        port_set_flow(mode);
    }
};

TEST_F(OpsTest, GetByteWaitsUntilAByteArrives) {
    install(1024);
    // The port is still empty at this point, so the get below can return only if its wait makes
    // idle calls: the fifth one sends the byte.
    Later later{5, [](Later* l) { l->peer->send("z"); }, &com1};
    later.enroll();
    EXPECT_EQ(port_rx_ready(), 0);
    EXPECT_EQ(port_get_byte(), 'z');
    EXPECT_TRUE(later.fired);
}

TEST_F(OpsTest, PutByteWaitsWhileTheRingIsFull) {
    install(16, PORT_FLOW_OBEY_XON);
    com1.send("\x13");
    // The XOFF has to be taken in before the first put, or bytes would leave at once and the ring
    // would not fill.
    pump();
    // A ring of 16 holds 15 bytes, 'a' to 'o', so these puts return without waiting.
    for (char c = 'a'; c < 'a' + 15; ++c)
        port_put_byte(static_cast<uint8_t>(c));
    Later later{5, [](Later* l) { l->peer->send("\x11"); }, &com1};
    later.enroll();
    port_put_byte('p'); // the sixteenth waits for room
    EXPECT_TRUE(later.fired);
    pump();
    EXPECT_EQ(com1.take(), "abcdefghijklmnop");
    EXPECT_EQ(port_tx_empty(), 1);
}

TEST_F(OpsTest, TxEmptyAsSoonAsTheLastByteLeftTheRing) {
    install(1024);
    EXPECT_EQ(port_tx_empty(), 1);
    port_put_byte('a');
    // No pump comes before this check: empty speaks of the ring, not of what the peer has
    // received.
    EXPECT_EQ(port_tx_empty(), 1) << "the holding register took it at once";
    EXPECT_EQ(port_carrier(), 1);
    pump();
    EXPECT_EQ(com1.take(), "a");
}

TEST_F(OpsTest, PurgeTxDropsWhatWasNotHandedOver) {
    install(1024, PORT_FLOW_OBEY_XON);
    com1.send("\x13");
    pump();
    port_put_byte('a');
    port_put_byte('b');
    EXPECT_EQ(port_tx_empty(), 0);
    port_purge_tx();
    EXPECT_EQ(port_tx_empty(), 1);
    // Sending is allowed again before 'c' is put, so 'a' and 'b' would arrive ahead of it had the
    // purge left them.
    com1.send("\x11");
    pump();
    port_put_byte('c');
    pump();
    EXPECT_EQ(com1.take(), "c");
}

TEST_F(OpsTest, RingsWrapAroundByteByByteAndInBulk) {
    // High water 96: RTS drops with room left for a FIFO's worth still coming.
    install(128, PORT_FLOW_RTS);
    // 5000 bytes through a ring of 128 go round it about 39 times.
    std::string data = pattern(5000, 7);
    // Out: single bytes, then bulk pieces of odd sizes; within what the line queues ahead of a
    // peer that reads only at the end.
    std::string out = data.substr(0, 450);
    for (size_t i = 0; i < 100; ++i)
        port_put_byte(static_cast<uint8_t>(out[i]));
    // The 350 bytes left go as ten pieces of 33 and one of 20. As 33 shares no factor with 128,
    // the pieces meet the ring's end at differing offsets.
    for (size_t i = 100; i < out.size(); i += 33) {
        size_t n = std::min<size_t>(33, out.size() - i);
        port_put_bytes(reinterpret_cast<const uint8_t*>(out.data() + i), n);
    }
    pump();
    EXPECT_TRUE(com1.take() == out);

    // In: RTS keeps the small ring from overflowing; read singly and in bulk.
    com1.send(data);
    std::string got;
    uint8_t buf[37];
    // The bound turns a lost byte into a failed comparison instead of an endless loop.
    for (int guard = 0; guard < 10000 && got.size() < data.size(); ++guard) {
        pump(1);
        if (got.size() < 1000) {
            while (port_rx_ready())
                got.push_back(static_cast<char>(port_get_byte()));
        } else {
            size_t n = port_get_bytes(buf, sizeof buf);
            got.append(reinterpret_cast<char*>(buf), n);
        }
    }
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_EQ(block(0).line_errors & LERR_OVERFLOW, 0);
    EXPECT_EQ(port_get_bytes(buf, sizeof buf), 0u) << "never waits";
}

TEST_F(OpsTest, BulkPutWaitsForRoomAsSingleBytesDo) {
    install(16, PORT_FLOW_OBEY_XON);
    com1.send("\x13");
    pump();
    Later later{5, [](Later* l) { l->peer->send("\x11"); }, &com1};
    later.enroll();
    std::string data = pattern(100, 3);
    // Only 15 of the 100 bytes fit while the peer's XOFF holds, so the call has to wait in
    // mid-copy and carry on from there after the XON.
    port_put_bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    EXPECT_TRUE(later.fired);
    pump();
    EXPECT_TRUE(com1.take() == data);
}

TEST_F(OpsTest, BulkGetRunsTheLowWaterActionAndQueuesTheXon) {
    install(10240, PORT_FLOW_RTS | PORT_FLOW_SEND_XOFF);
    // Three quarters of the ring, enough to make the port send its XOFF. Taking 3000 then leaves
    // 4680, few enough for the XON.
    com1.send(std::string(7680, 'A'));
    pump(8);
    ASSERT_EQ(com1.take(), "\x13");
    std::vector<uint8_t> buf(3000);
    EXPECT_EQ(port_get_bytes(buf.data(), buf.size()), 3000u);
    pump();
    EXPECT_EQ(com1.take(), "\x11");
    // Bit 1 of the modem control register is RTS, which must be up again along with the XON.
    EXPECT_NE(reg(COM1, 4) & 0x02, 0);
}

TEST_F(OpsTest, SendBreakHoldsTheLineAndKeepsTheFormat) {
    install(1024, PORT_FLOW_OBEY_XON);
    // Bytes held back by a peer's XOFF; its XON arrives in the middle of the break.
    com1.send("\x13");
    pump();
    port_put_byte('a');
    port_put_byte('b');
    struct Watch {
        const Peer* peer;
        bool saw_break = false;
        std::string during;
    } watch{&com1, false, {}};
    idle_register(IdleDevice{[](void* ctx) {
                                 auto* w = static_cast<Watch*>(ctx);
                                 // Bit 6 of the line control register is the break. The XON goes
                                 // out once, when the break is first seen, so from then on only
                                 // the break itself can hold 'a' and 'b' back.
                                 if (reg(COM1, 3) & 0x40) {
                                     if (!w->saw_break) w->peer->send("\x11");
                                     w->saw_break = true;
                                     w->during += w->peer->take();
                                 }
                                 return false;
                             },
                             nullptr, &watch});
    uint64_t t0 = clock_now_ns();
    port_send_break();
    uint64_t took = clock_now_ns() - t0;
    // The device points at a local of this test and has no destructor to remove it, so it is taken
    // out by hand.
    idle_unregister(&watch);
    EXPECT_TRUE(watch.saw_break);
    EXPECT_EQ(watch.during, "") << "nothing is sent inside the break";
    EXPECT_EQ(reg(COM1, 3), 0x03) << "8N1 before and after";
    EXPECT_GE(took, TICK_NS);
    EXPECT_LE(took, 2 * TICK_NS);
    pump();
    EXPECT_EQ(com1.take(), "ab");
    EXPECT_EQ(block(0).flow_state & STATE_BREAK, 0);
}

TEST_F(OpsTest, FindRecordGivesTheTasksRecordWithItsEngineSlots) {
    install(64);
    TaskPortRecord* r = port_find_record(true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->task, current_task);
    EXPECT_EQ(r->port, &block(0));
    // 1 means the lock is free. Passing true gives it back before returning; passing false leaves
    // it taken, at 0, until the caller calls port_give_lock.
    EXPECT_EQ(port_lock, 1);
    int data;
    r->engine_slot_a = &data;
    TaskPortRecord* again = port_find_record(false);
    EXPECT_EQ(again, r);
    EXPECT_EQ(port_lock, 0) << "kept for the caller";
    port_give_lock();
    EXPECT_EQ(again->engine_slot_a, &data);
    // The slot points at a local, so it is cleared before that goes out of scope.
    r->engine_slot_a = nullptr;
}

} // namespace
