// Putting a port block into service and taking it out again, with its shared vector, and the
// exit-time removal of every installed block.
#include "kernel/kernel.h"
#include "platform/dos/dos.h"
#include "platform/machine/cpu.h"
#include "platform/machine/io.h"
#include "serial/port_block.h"

namespace {

// FIFO on with the receive interrupt at 8 bytes (a UART without FIFO ignores it); off again.
constexpr uint8_t FCR_FIFO_OFF = UART_FCR_TRIGGER_8;
constexpr uint8_t MCR_DTR_RTS_OUT2 = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2;

inline uint8_t line_bit(const PortBlock* b) {
    return static_cast<uint8_t>(~b->pic_enable_mask);
}

void set_vector(uint8_t vector, InterruptHandler handler) {
    sys_lock();
    dos_set_vector(vector, handler);
    sys_unlock();
}

// Gives a vector hooked by a block that then could not be installed back, as found.
void undo_hook(PortBlock* b) {
    CpuFlags saved = cpu_save_disable();
    if (b->port_flags & PFLAG_CHAIN_FIRST) {
        if (b->port_flags & PFLAG_LINE_WAS_ENABLED)
            io_out(b->pic_mask_port,
                   static_cast<uint8_t>(io_in(b->pic_mask_port) & b->pic_enable_mask));
        set_vector(b->vector, b->saved_vector);
    }
    b->port_flags &= static_cast<uint8_t>(
        ~(PFLAG_LINE_WAS_ENABLED | PFLAG_CHAIN_LAST | PFLAG_CHAIN_FIRST | PFLAG_INSTALLED));
    b->chain_next = b->chain_prev = nullptr;
    cpu_restore(saved);
}

// Steps of the removal shared by port_uninstall and the exit-time clean-up; port_lock is held.
void uninstall_block(PortBlock* b) {
    sys_lock();
    CpuFlags saved = cpu_save_disable();
    io_out(b->ier_port, 0);
    io_out(b->mcr_port, static_cast<uint8_t>(io_in(b->mcr_port) & ~UART_MCR_OUT2));
    io_out(b->iir_port, FCR_FIFO_OFF);

    uint8_t flags = b->port_flags;
    if (!(flags & PFLAG_CHAIN_FIRST)) {
        if (flags & PFLAG_CHAIN_LAST) b->chain_prev->port_flags |= PFLAG_CHAIN_LAST;
    } else if (flags & PFLAG_CHAIN_LAST) {
        if (!(flags & PFLAG_LINE_WAS_ENABLED))
            io_out(b->pic_mask_port, static_cast<uint8_t>(io_in(b->pic_mask_port) | line_bit(b)));
        dos_set_vector(b->vector, b->saved_vector);
    } else {
        PortBlock* heir = b->chain_next;
        heir->saved_vector = b->saved_vector;
        heir->port_flags =
            static_cast<uint8_t>((heir->port_flags & ~PFLAG_LINE_WAS_ENABLED) |
                                 (flags & PFLAG_LINE_WAS_ENABLED) | PFLAG_CHAIN_FIRST);
        dos_set_vector(b->vector, port_interrupt_entry(heir->index));
    }
    b->port_flags &=
        static_cast<uint8_t>(~(PFLAG_INSTALLED | PFLAG_CHAIN_LAST | PFLAG_CHAIN_FIRST));
    b->chain_prev->chain_next = b->chain_next;
    b->chain_next->chain_prev = b->chain_prev;
    b->chain_next = b->chain_prev = nullptr;
    cpu_restore(saved);

    io_out(b->lcr_port, static_cast<uint8_t>(b->saved_lcr | UART_LCR_DLAB));
    io_out(b->base_port, b->saved_dll);
    io_out(b->ier_port, b->saved_dlm);
    io_out(b->lcr_port, static_cast<uint8_t>(b->saved_lcr & ~UART_LCR_DLAB));
    // DTR stays up if it is up now, so the caller is not dropped.
    io_out(b->mcr_port, static_cast<uint8_t>(b->saved_mcr | (io_in(b->mcr_port) & UART_MCR_DTR)));
    io_out(b->ier_port, b->saved_ier);
    io_out(b->lcr_port, b->saved_lcr);
    sys_unlock();

    uint8_t* rx = b->rx_buffer;
    uint8_t* tx = b->tx_buffer;
    b->rx_buffer = b->tx_buffer = nullptr;
    mem_free(rx);
    mem_free(tx);
}

} // namespace

void port_lib_init() {
    if (port_lib_ready) return;
    port_lib_ready = true;
    for (PortBlock& b : port_blocks) {
        b.xoff_timer = timer_alloc();
        timer_on_expiry(b.xoff_timer, b.xoff_entry);
    }
    kernel_set_port_teardown(port_uninstall_all);
}

uint16_t port_install(uint16_t index, uint16_t rx_size, uint16_t tx_size) {
    port_take_lock();
    port_lib_init();
    PortBlock* b = &port_blocks[index];
    if (b->port_flags & PFLAG_INSTALLED) port_fatal("\r\nPort already installed\r\n");
    port_make_current(b);

    PortBlock* last = nullptr;
    for (PortBlock& other : port_blocks)
        if (&other != b && (other.port_flags & PFLAG_CHAIN_LAST) && other.vector == b->vector)
            last = &other;

    if (last == nullptr) {
        b->port_flags = static_cast<uint8_t>((b->port_flags & ~PFLAG_LINE_WAS_ENABLED) |
                                             PFLAG_CHAIN_LAST | PFLAG_CHAIN_FIRST);
        sys_lock();
        b->saved_vector = dos_get_vector(b->vector);
        sys_unlock();
        b->chain_next = b->chain_prev = b;
        uint8_t mask = io_in(b->pic_mask_port);
        if (!(mask & line_bit(b))) {
            b->port_flags |= PFLAG_LINE_WAS_ENABLED;
            io_out(b->pic_mask_port, static_cast<uint8_t>(mask | line_bit(b)));
        }
        set_vector(b->vector, port_interrupt_entry(b->index));
    }

    // A ring smaller than two bytes could hold nothing and would break the ring arithmetic.
    uint8_t* rx = rx_size >= 2 ? static_cast<uint8_t*>(mem_alloc(rx_size)) : nullptr;
    uint8_t* tx =
        (rx != nullptr && tx_size >= 2) ? static_cast<uint8_t*>(mem_alloc(tx_size)) : nullptr;
    if (rx == nullptr || tx == nullptr) {
        mem_free(rx);
        if (last == nullptr) undo_hook(b);
        port_give_lock();
        return 0;
    }

    b->rx_buffer = rx;
    b->tx_buffer = tx;
    b->rx_head = b->rx_tail = 0;
    b->tx_head = b->tx_tail = 0;
    b->rx_end = b->rx_size = rx_size;
    b->tx_end = b->tx_size = tx_size;
    b->rx_low_water = static_cast<uint16_t>(rx_size / 2);
    b->rx_high_water = static_cast<uint16_t>((rx_size / 2 + rx_size) / 2);
    b->rx_count = 0;
    b->tx_count = 0;
    b->flow_mode = 0;
    b->flow_state = 0;
    b->tx_msr_mask = TX_MSR_ANY;

    b->saved_lcr = io_in(b->lcr_port);
    io_out(b->lcr_port, static_cast<uint8_t>(b->saved_lcr | UART_LCR_DLAB));
    b->saved_dll = io_in(b->base_port);
    b->saved_dlm = io_in(b->ier_port);
    uint16_t divisor = static_cast<uint16_t>(b->saved_dll | (b->saved_dlm << 8));
    b->baud = static_cast<uint16_t>(divisor <= 1 ? 0 : UART_CLOCK_BPS / divisor);
    io_out(b->lcr_port, static_cast<uint8_t>(b->saved_lcr & ~UART_LCR_DLAB));
    b->saved_mcr = io_in(b->mcr_port);
    b->saved_ier = io_in(b->ier_port);

    // What the peer sent before the port was installed waits in the UART: it belongs to the run
    // (a receiver's first request may be there), so it goes into the ring, not away. The FIFO
    // switched on below would empty the UART.
    uint8_t errors = 0;
    for (;;) {
        uint8_t lsr = io_in(b->lsr_port);
        errors |= lsr & UART_LSR_ERRORS;
        if (!(lsr & UART_LSR_DR) || b->rx_count + 1u >= b->rx_size) break;
        uint16_t next = port_ring_next(b->rx_head, b->rx_end);
        b->rx_buffer[next] = io_in(b->base_port);
        b->rx_head = next;
        b->rx_count = static_cast<uint16_t>(b->rx_count + 1);
    }
    b->line_errors = errors;
    b->last_msr = io_in(b->msr_port);

    io_out(b->mcr_port, MCR_DTR_RTS_OUT2);
    io_out(b->iir_port, PORT_FCR_ON);

    if (last != nullptr) {
        CpuFlags saved = cpu_save_disable();
        last->port_flags &= static_cast<uint8_t>(~PFLAG_CHAIN_LAST);
        b->port_flags =
            static_cast<uint8_t>((b->port_flags & ~(PFLAG_CHAIN_FIRST)) | PFLAG_CHAIN_LAST);
        b->chain_prev = last;
        b->chain_next = last->chain_next;
        last->chain_next->chain_prev = b;
        last->chain_next = b;
        b->port_flags |= PFLAG_INSTALLED;
        cpu_restore(saved);
        io_out(b->ier_port, UART_IER_ALL);
    } else {
        io_out(b->ier_port, UART_IER_ALL);
        b->port_flags |= PFLAG_INSTALLED;
        io_out(b->pic_mask_port,
               static_cast<uint8_t>(io_in(b->pic_mask_port) & b->pic_enable_mask));
    }
    port_give_lock();
    return 1;
}

void port_uninstall(uint16_t index) {
    port_take_lock();
    PortBlock* b = &port_blocks[index];
    if (!(b->port_flags & PFLAG_INSTALLED)) port_fatal("\r\nPort not installed\r\n");
    uninstall_block(b);
    port_give_lock();
}

void port_uninstall_all() {
    port_lock = 0; // the program may be ending from inside a port operation
    port_lib_init();
    for (int i = PORT_BLOCKS - 1; i >= 0; --i)
        if (port_blocks[i].port_flags & PFLAG_INSTALLED) uninstall_block(&port_blocks[i]);
}
