// The vector table's power-on contents and its get/set.
#include "core_fixture.h"

namespace {

// Checks the vector table's defaults, replacement and reset, with this empty handler as a
// recognisable address.
void marker() {}

class VectorsTest : public CoreTest {};

TEST_F(VectorsTest, PowerOnTableHasTheBiosTickAndReturnsElsewhere) {
    EXPECT_EQ(vectors_get(8), &tick_bios_handler);
    InterruptHandler plain = vectors_get(0x21);
    ASSERT_NE(plain, nullptr);
    for (int v : {0, 7, 0x10, 0x60, 0xFF})
        EXPECT_EQ(vectors_get(static_cast<uint8_t>(v)), plain);
    // Vectors 9 to 15 belong to IRQ 1 to 7, whose default must do more than return.
    for (int v = 9; v <= 15; ++v)
        EXPECT_NE(vectors_get(static_cast<uint8_t>(v)), plain);
}

TEST_F(VectorsTest, SetGetAndReset) {
    InterruptHandler before = vectors_get(0x0C);
    vectors_set(0x0C, marker);
    EXPECT_EQ(vectors_get(0x0C), &marker);
    vectors_set(0x0C, before);
    EXPECT_EQ(vectors_get(0x0C), before);
    vectors_set(8, marker);
    vectors_reset();
    EXPECT_EQ(vectors_get(8), &tick_bios_handler);
    // The table must hand back a callable handler even after null was stored.
    vectors_set(0x61, nullptr);
    vectors_invoke(0x61); // a null entry behaves as a bare return
    EXPECT_NE(vectors_get(0x61), nullptr);
}

} // namespace
