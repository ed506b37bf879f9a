// The 8259 model: priority, in-service blocking, EOI forms, masks, level and edge inputs.
#include <vector>

#include "core_fixture.h"
#include "platform/machine/io.h"

namespace {

// Drives the interrupt controller through its ports and input lines, and checks which level it
// offers next. Some tests hook vectors and let cpu_enable deliver, with handlers logging to this
// shared list; others keep the flag clear or call pic_acknowledge directly, to inspect the state
// between steps. IRQ n uses vector 8 + n, so IRQ 3 arrives at vector 11.
std::vector<int> order;

// Lowers the line before the EOI, since a level still high would ask again at once. The command is
// 0x60 plus the level, so IRQ 3 sends 0x63.
template <int Irq> void record_and_eoi() {
    order.push_back(Irq);
    pic_set_level(Irq, 0, false);
    io_out(0x20, static_cast<uint8_t>(0x60 + Irq));
}

class PicTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        order.clear();
    }
};

TEST_F(PicTest, DeliversInPriorityOrderOnce) {
    vectors_set(8, [] {
        order.push_back(0);
        io_out(0x20, 0x20);
    });
    vectors_set(11, record_and_eoi<3>);
    vectors_set(12, record_and_eoi<4>);
    io_out(0x21, 0xE6); // IRQ 0, 3, 4 open
    cpu_disable();
    // Raised as 4, 3, 0, so the expected 0, 3, 4 can come only from priority.
    pic_set_level(4, 0, true);
    pic_set_level(3, 0, true);
    pic_pulse(0);
    EXPECT_TRUE(order.empty());
    cpu_enable();
    EXPECT_EQ(order, (std::vector<int>{0, 3, 4}));
    EXPECT_EQ(pic_in_service(), 0);
    EXPECT_EQ(pic_pending(), -1);
}

TEST_F(PicTest, InServiceBlocksItsOwnAndLowerLevelsOnly) {
    io_out(0x21, 0x00);
    cpu_disable();
    pic_set_level(3, 0, true);
    ASSERT_EQ(pic_pending(), 3);
    pic_acknowledge(3);
    EXPECT_EQ(pic_pending(), -1) << "level 3 still high but in service";
    pic_set_level(4, 1, true);
    EXPECT_EQ(pic_pending(), -1) << "level 4 is below the one in service";
    pic_pulse(1);
    EXPECT_EQ(pic_pending(), 1) << "a higher level may nest";
    io_out(0x20, 0x63);
    EXPECT_EQ(pic_pending(), 1);
    pic_acknowledge(1);
    EXPECT_EQ(pic_pending(), -1);
    // Level 3 had its EOI earlier and its line is still high, so it is offered again, ahead of
    // level 4.
    io_out(0x20, 0x20); // non-specific: the highest in service, level 1
    EXPECT_EQ(pic_in_service(), 0);
    EXPECT_EQ(pic_pending(), 3);
}

TEST_F(PicTest, NonSpecificEoiClearsOnlyTheHighestInService) {
    io_out(0x21, 0x00);
    // Acknowledging 3, 0 and 6 sets bits 0x08, 0x01 and 0x40, together 0x49. The first EOI drops
    // level 0 and leaves 0x48, whatever the order of acknowledgement.
    pic_acknowledge(3);
    pic_acknowledge(0);
    pic_acknowledge(6);
    io_out(0x20, 0x20);
    EXPECT_EQ(pic_in_service(), 0x48);
    io_out(0x20, 0x66); // specific, out of order
    EXPECT_EQ(pic_in_service(), 0x08);
    io_out(0x20, 0x20);
    EXPECT_EQ(pic_in_service(), 0x00);
}

TEST_F(PicTest, MaskHoldsARequestUntilOpened) {
    vectors_set(12, record_and_eoi<4>);
    EXPECT_EQ(io_in(0x21), 0xFC) << "power-on mask";
    pic_set_level(4, 0, true);
    cpu_disable();
    cpu_enable();
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(pic_any_request());
    cpu_disable();
    // 0xEC clears bit 4 of the mask, and the waiting request is delivered without being raised
    // again.
    io_out(0x21, 0xEC);
    cpu_enable();
    EXPECT_EQ(order, (std::vector<int>{4}));
}

TEST_F(PicTest, LevelLineIsTheOrOfItsSources) {
    io_out(0x21, 0x00);
    pic_set_level(4, 0, true);
    pic_set_level(4, 2, true);
    pic_set_level(4, 0, false);
    // The selection stays in force, so the second read below needs no new command.
    io_out(0x20, 0x0A); // read IRR
    EXPECT_EQ(io_in(0x20), 0x10);
    pic_set_level(4, 2, false);
    EXPECT_EQ(io_in(0x20), 0x00);
    EXPECT_FALSE(pic_any_request());
    pic_set_level(4, 2, true);
    pic_acknowledge(4);
    io_out(0x20, 0x0B); // read ISR
    EXPECT_EQ(io_in(0x20), 0x10);
    EXPECT_EQ(pic_pending(), -1);
    io_out(0x20, 0x64);
    EXPECT_EQ(pic_pending(), 4) << "a level still high asks again after its EOI";
}

TEST_F(PicTest, EdgeRequestsMergeIntoOneLatch) {
    int count = 0;
    // A handler is a plain function without captures, so it reaches the local count through a
    // static pointer.
    static int* counter = nullptr;
    counter = &count;
    vectors_set(9, [] {
        ++*counter;
        io_out(0x20, 0x20);
    });
    cpu_disable();
    pic_pulse(1);
    pic_pulse(1);
    pic_pulse(1);
    cpu_enable();
    EXPECT_EQ(count, 1);
    cpu_enable();
    EXPECT_EQ(count, 1);
}

TEST_F(PicTest, UnhookedLevelIsMaskedAndAcknowledged) {
    io_out(0x21, 0x00);
    cpu_disable();
    pic_set_level(5, 0, true);
    // The default handler sets mask bit 5 (0x20) and ends the service, although the source stays
    // high.
    cpu_enable(); // default vector 13; a stuck source must not storm
    EXPECT_EQ(pic_in_service(), 0);
    EXPECT_EQ(io_in(0x21) & 0x20, 0x20);
}

} // namespace
