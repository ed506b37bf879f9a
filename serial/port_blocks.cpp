// The eight port blocks, constant-initialised with the standard PC port rows, and the
// service-wide values.
#include "serial/port_block.h"

namespace {

struct StandardPort {
    uint8_t vector;
    uint16_t pic_mask_port;
    uint16_t pic_command_port;
    uint8_t pic_enable_mask;
    uint8_t pic_line;
    uint16_t base;
};

// COM1 to COM4
constexpr StandardPort standard_ports[4] = {
    {0x0C, 0x21, 0x20, 0xEF, 4, 0x3F8},
    {0x0B, 0x21, 0x20, 0xF7, 3, 0x2F8},
    {0x0C, 0x21, 0x20, 0xEF, 4, 0x3E8},
    {0x0B, 0x21, 0x20, 0xF7, 3, 0x2E8},
};

// One small entry per block for the vector and one for the block's XOFF timer.
template <int K> void interrupt_entry() {
    port_interrupt(&port_blocks[K]);
}
template <int K> void xoff_entry() {
    port_xoff_expired(&port_blocks[K]);
}

constexpr InterruptHandler interrupt_entries[PORT_BLOCKS] = {
    interrupt_entry<0>, interrupt_entry<1>, interrupt_entry<2>, interrupt_entry<3>,
    interrupt_entry<4>, interrupt_entry<5>, interrupt_entry<6>, interrupt_entry<7>,
};

template <int K> constexpr PortBlock make_block() {
    const StandardPort& s = standard_ports[K % 4];
    PortBlock b{};
    b.index = K;
    b.vector = s.vector;
    b.pic_mask_port = s.pic_mask_port;
    b.pic_command_port = s.pic_command_port;
    b.pic_enable_mask = s.pic_enable_mask;
    b.pic_line = s.pic_line;
    b.base_port = s.base;
    b.ier_port = static_cast<uint16_t>(s.base + 1);
    b.iir_port = static_cast<uint16_t>(s.base + 2);
    b.lcr_port = static_cast<uint16_t>(s.base + 3);
    b.mcr_port = static_cast<uint16_t>(s.base + 4);
    b.lsr_port = static_cast<uint16_t>(s.base + 5);
    b.msr_port = static_cast<uint16_t>(s.base + 6);
    b.xoff_entry = xoff_entry<K>;
    return b;
}

} // namespace

constinit PortBlock port_blocks[PORT_BLOCKS] = {
    make_block<0>(), make_block<1>(), make_block<2>(), make_block<3>(),
    make_block<4>(), make_block<5>(), make_block<6>(), make_block<7>(),
};

constinit TaskPortRecord* port_records = nullptr;
constinit volatile uint8_t port_lock = 1;
constinit uint16_t xoff_timeout = 100;
constinit uint8_t carrier_mask = 0x80;
constinit bool port_lib_ready = false;

InterruptHandler port_interrupt_entry(uint8_t index) {
    return interrupt_entries[index & 7];
}
