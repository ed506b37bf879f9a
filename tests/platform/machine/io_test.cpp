// The port space: the controller on 20h-21h, nothing else answers outside the UART blocks.
#include "core_fixture.h"
#include "platform/machine/io.h"

namespace {

class IoTest : public CoreTest {};

TEST_F(IoTest, UnassignedPortsReadFFAndIgnoreWrites) {
    for (uint16_t port : std::initializer_list<uint16_t>{0x00, 0x22, 0x40, 0x60, 0x1F, 0x2F0, 0x3F0,
                                                         0x400, 0xFFFF}) {
        io_out(port, 0x12);
        EXPECT_EQ(io_in(port), 0xFF) << std::hex << port;
    }
    EXPECT_EQ(pic_mask(), 0xFC);
}

TEST_F(IoTest, MaskRegisterReadsBackWhatWasWritten) {
    io_out(0x21, 0xA5);
    EXPECT_EQ(io_in(0x21), 0xA5);
    EXPECT_EQ(pic_mask(), 0xA5);
}

} // namespace
