// The eight port blocks, constant-initialised with the standard PC port rows, and the
// service-wide values.
#include "serial/port_block.h"

#include "platform/machine/pic.h"

namespace {

// The part of a port block that depends on which UART it drives. make_block copies one row into
// each block and derives the register ports from its base.
struct StandardPort {
    uint8_t vector;
    uint16_t pic_mask_port;
    uint16_t pic_command_port;
    uint8_t pic_enable_mask;
    uint8_t pic_line;
    uint16_t base;
};

// COM1 to COM4: each UART's base and interrupt line as the machine wires them, on the one
// interrupt controller.
constexpr StandardPort standard_port(int com) {
    const UartComPort& c = UART_COM_PORTS[com];
    return StandardPort{
        static_cast<uint8_t>(PIC_VECTOR_BASE + c.irq), PIC_MASK_PORT, PIC_COMMAND_PORT,
        static_cast<uint8_t>(~(1u << c.irq)),          c.irq,         c.base};
}
constexpr StandardPort standard_ports[UART_UNITS] = {standard_port(0), standard_port(1),
                                                     standard_port(2), standard_port(3)};
static_assert(standard_ports[0].vector == 0x0C && standard_ports[0].pic_enable_mask == 0xEF &&
              standard_ports[0].pic_line == 4 && standard_ports[0].base == 0x3F8);
static_assert(standard_ports[3].vector == 0x0B && standard_ports[3].pic_enable_mask == 0xF7 &&
              standard_ports[3].pic_line == 3 && standard_ports[3].base == 0x2E8);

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
    // Blocks 4-7 wrap round to the same rows: block 5 gets the ports and vector of block 1.
    const StandardPort& s = standard_ports[K % UART_UNITS];
    // Zeroed flags mean not installed. Rings come with port_install, the XOFF timer with
    // port_lib_init.
    PortBlock b{};
    b.index = K;
    b.vector = s.vector;
    b.pic_mask_port = s.pic_mask_port;
    b.pic_command_port = s.pic_command_port;
    b.pic_enable_mask = s.pic_enable_mask;
    b.pic_line = s.pic_line;
    b.base_port = s.base;
    b.ier_port = static_cast<uint16_t>(s.base + UART_IER);
    // Writes to this port reach the FIFO control register, which port_install and uninstall_block
    // use.
    b.iir_port = static_cast<uint16_t>(s.base + UART_IIR);
    b.lcr_port = static_cast<uint16_t>(s.base + UART_LCR);
    b.mcr_port = static_cast<uint16_t>(s.base + UART_MCR);
    b.lsr_port = static_cast<uint16_t>(s.base + UART_LSR);
    b.msr_port = static_cast<uint16_t>(s.base + UART_MSR);
    b.xoff_entry = xoff_entry<K>;
    return b;
}

} // namespace

constinit PortBlock port_blocks[PORT_BLOCKS] = {
    make_block<0>(), make_block<1>(), make_block<2>(), make_block<3>(),
    make_block<4>(), make_block<5>(), make_block<6>(), make_block<7>(),
};

constinit TaskPortRecord* port_records = nullptr;
// Starts free; 0 here would leave the first port_install waiting for the lock.
constinit volatile uint8_t port_lock = 1;
// 100 tenths, that is ten seconds.
constinit uint16_t xoff_timeout = 100;
constinit uint8_t carrier_mask = UART_MSR_DCD;
constinit bool port_lib_ready = false;

InterruptHandler port_interrupt_entry(uint8_t index) {
    // The mask keeps the index inside the table: 9 selects entry 1.
    return interrupt_entries[index & 7];
}
