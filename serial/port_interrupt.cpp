// The UART interrupt side: the handler with its chain passes, the receive and transmit steps,
// the kick, the low-water action and the XOFF time-out.
#include "platform/machine/cpu.h"
#include "platform/machine/io.h"
#include "platform/machine/pic.h"
#include "serial/port_block.h"

namespace {

// The handler's loops keep the register ports in locals: the ring stores could otherwise alias
// them, and each access would have to find its UART afresh.
[[gnu::always_inline]] inline uint8_t read_lsr_at(PortBlock* b, uint16_t lsr_port) {
    uint8_t lsr = io_in(lsr_port);
    b->line_errors |= lsr & UART_LSR_ERRORS;
    return lsr;
}

// At or above the high-water mark: hold the peer back by the configured means.
inline void high_water(PortBlock* b) {
    if (b->flow_mode & PORT_FLOW_RTS) {
        b->flow_state |= STATE_RTS_LOWERED;
        io_out(b->mcr_port, static_cast<uint8_t>(io_in(b->mcr_port) & ~UART_MCR_RTS));
    }
    if (b->flow_mode & PORT_FLOW_SEND_XOFF) b->flow_state |= STATE_XOFF_WAITING;
}

// With the holding register empty: send, and count work unless the ring was emptied.
inline unsigned transmit_work(PortBlock* b, uint8_t lsr) {
    if (!(lsr & UART_LSR_THRE)) return 0;
    return port_transmit(b) ? 0 : 1;
}

[[gnu::always_inline]] inline void receive_step_at(PortBlock* b, uint16_t base_port) {
    uint8_t c = io_in(base_port);
    uint8_t mode = b->flow_mode;
    if (mode & (PORT_FLOW_OBEY_XON | PORT_FLOW_CTRL_CK)) {
        uint8_t low = c & 0x7F;
        if ((mode & PORT_FLOW_OBEY_XON) && low == XOFF) {
            b->flow_state |= STATE_HELD_BY_XOFF;
            timer_set(b->xoff_timer, xoff_timeout);
            return;
        }
        if ((mode & PORT_FLOW_OBEY_XON) && low == XON) {
            b->flow_state &= static_cast<uint8_t>(~STATE_HELD_BY_XOFF);
            port_kick(b);
            return;
        }
        if ((mode & PORT_FLOW_CTRL_CK) && (low == CTRL_C || low == CTRL_K)) {
            b->flow_state |= STATE_CTRL_CK;
            return;
        }
    }
    uint16_t next = port_ring_next(b->rx_head, b->rx_end);
    if (next == b->rx_tail) {
        b->line_errors |= LERR_OVERFLOW;
        high_water(b);
    } else {
        b->rx_buffer[next] = c;
        b->rx_head = next;
        b->rx_count = static_cast<uint16_t>(b->rx_count + 1);
        if (b->rx_count >= b->rx_high_water) high_water(b);
    }
    if ((b->flow_mode & PORT_FLOW_XON_WAITING) || (b->flow_state & STATE_XOFF_WAITING))
        port_kick(b);
}

// A byte that flow control takes out of the data: what the receive step does with it.
void take_out(PortBlock* b, uint8_t low) {
    if (low == XOFF) {
        b->flow_state |= STATE_HELD_BY_XOFF;
        timer_set(b->xoff_timer, xoff_timeout);
    } else if (low == XON) {
        b->flow_state &= static_cast<uint8_t>(~STATE_HELD_BY_XOFF);
        port_kick(b);
    } else {
        b->flow_state |= STATE_CTRL_CK;
    }
}

inline bool taken_out(uint8_t mode, uint8_t low) {
    return ((mode & PORT_FLOW_OBEY_XON) && (low == XOFF || low == XON)) ||
           ((mode & PORT_FLOW_CTRL_CK) && (low == CTRL_C || low == CTRL_K));
}

// The receive steps of one visit, each followed by the line status read. The common byte (the
// ring below its mark, no XON or XOFF to send) is stored with the ring's head and count held in
// registers; a byte that needs more than that gets the receive step itself.
// A block's register ports are one of the four UART bases plus their fixed offsets (the block
// table says so); telling the compiler lets the inline register paths fold their choice of UART
// and register.
[[gnu::always_inline]] inline void register_ports_are_fixed(uint16_t base_port, uint16_t lsr_port) {
    if ((base_port & (UART_REGISTERS - 1)) != 0 || lsr_port != base_port + UART_LSR ||
        uart_unit_of(base_port) < 0)
        __builtin_unreachable();
}

inline void receive_all(PortBlock* b) {
    const uint16_t base_port = b->base_port, lsr_port = b->lsr_port;
    register_ports_are_fixed(base_port, lsr_port);
    for (;;) {
        if (!(b->flow_mode & PORT_FLOW_XON_WAITING) && !(b->flow_state & STATE_XOFF_WAITING)) {
            // How many bytes can go in as plain stores: before the ring's end, before it is
            // full, and each leaving the count below the high-water mark.
            const uint16_t head = b->rx_head, tail = b->rx_tail, count = b->rx_count;
            uint32_t run = b->rx_end - 1u - head;
            uint32_t to_tail = tail > head ? tail - head - 1u : b->rx_end - 1u - head + tail;
            uint32_t to_mark = b->rx_high_water > count + 1u ? b->rx_high_water - count - 1u : 0;
            if (to_tail < run) run = to_tail;
            if (to_mark < run) run = to_mark;
            if (run != 0) {
                const uint8_t mode = b->flow_mode;
                const bool scan = mode & (PORT_FLOW_OBEY_XON | PORT_FLOW_CTRL_CK);
                uint8_t* const at = b->rx_buffer + head + 1;
                uint8_t errors = 0, low = 0;
                uint32_t stored = 0;
                int outcome =
                    0; // 0: the next byte needs the full step; 1: no more data; 2: taken out
                // Whatever the UART hands over in one run goes first, again after each byte
                // that takes the long way (it may have brought more from the host); a byte flow
                // control takes out ends a run and is handled as below.
                const uint32_t stop =
                    ((mode & PORT_FLOW_OBEY_XON) ? (1u << XON) | (1u << XOFF) : 0) |
                    ((mode & PORT_FLOW_CTRL_CK) ? (1u << CTRL_C) | (1u << CTRL_K) : 0);
                while (stored < run) {
                    uint32_t got = io_receive_run(base_port, at + stored, run - stored, stop);
                    if (got != 0) {
                        stored += got;
                        uint8_t last = at[stored - 1] & 0x7F;
                        if (scan && taken_out(mode, last)) {
                            --stored;
                            low = last;
                            outcome = 2;
                            break;
                        }
                        continue;
                    }
                    uint8_t c = io_in(base_port);
                    if (scan && taken_out(mode, low = c & 0x7F)) {
                        outcome = 2;
                        break;
                    }
                    // The status is read before the byte goes into the ring (nothing sees the
                    // order), so the UART's state is still in registers for it.
                    uint8_t lsr = io_in(lsr_port);
                    at[stored++] = c;
                    errors |= lsr & UART_LSR_ERRORS;
                    if (!(lsr & UART_LSR_DR)) {
                        outcome = 1;
                        break;
                    }
                }
                b->rx_head = static_cast<uint16_t>(head + stored);
                b->rx_count = static_cast<uint16_t>(count + stored);
                b->line_errors |= errors;
                if (outcome == 1) return;
                if (outcome == 2) {
                    take_out(b, low);
                    if (!(read_lsr_at(b, lsr_port) & UART_LSR_DR)) return;
                    continue;
                }
            }
        }
        receive_step_at(b, base_port);
        if (!(read_lsr_at(b, lsr_port) & UART_LSR_DR)) return;
    }
}

} // namespace

uint8_t port_read_lsr(PortBlock* b) {
    return read_lsr_at(b, b->lsr_port);
}

void port_receive_step(PortBlock* b) {
    receive_step_at(b, b->base_port);
}

bool port_transmit(PortBlock* b) {
    uint8_t msr = io_in(b->msr_port);
    b->last_msr = msr;
    if (!(msr & b->tx_msr_mask)) return false;
    // Nothing goes out while a break is on the line, or it would land inside the break.
    if (b->flow_state & STATE_BREAK) return false;
    if ((b->flow_mode & PORT_FLOW_XON_WAITING) || (b->flow_state & STATE_XOFF_WAITING)) {
        if (b->flow_mode & PORT_FLOW_XON_WAITING) {
            io_out(b->base_port, XON);
        } else {
            io_out(b->base_port, XOFF);
            b->flow_mode |= PORT_FLOW_XOFF_SENT;
        }
        b->flow_mode &= static_cast<uint8_t>(~PORT_FLOW_XON_WAITING);
        b->flow_state &= static_cast<uint8_t>(~STATE_XOFF_WAITING);
        return false;
    }
    if ((b->flow_state & STATE_HELD_BY_XOFF) || b->tx_count == 0) return false;
    // The ring's tail and count in registers; nothing else touches them while this runs.
    const uint16_t base_port = b->base_port, lsr_port = b->lsr_port, end = b->tx_end;
    register_ports_are_fixed(base_port, lsr_port);
    const uint8_t* const ring = b->tx_buffer;
    uint16_t tail = b->tx_tail, count = b->tx_count;
    uint8_t errors = 0;
    bool emptied = false;
    for (;;) {
        // What the UART takes in one run, up to the ring's end; then a byte the full way.
        uint16_t start = static_cast<uint16_t>(tail + 1 == end ? 0 : tail + 1);
        uint32_t piece = end - start < count ? static_cast<uint32_t>(end - start) : count;
        uint32_t sent = io_send_run(base_port, ring + start, piece);
        if (sent != 0) {
            tail = static_cast<uint16_t>(start + sent - 1);
            count = static_cast<uint16_t>(count - sent);
            if (count == 0) {
                emptied = true;
                break;
            }
            if (sent == piece) continue;
        }
        uint8_t lsr = io_in(lsr_port);
        errors |= lsr & UART_LSR_ERRORS;
        if (!(lsr & UART_LSR_THRE)) break;
        tail = static_cast<uint16_t>(tail + 1 == end ? 0 : tail + 1);
        io_out(base_port, ring[tail]);
        if (--count == 0) {
            emptied = true;
            break;
        }
    }
    b->tx_tail = tail;
    b->tx_count = count;
    b->line_errors |= errors;
    return emptied;
}

void port_kick(PortBlock* b) {
    io_out(b->ier_port, UART_IER_ALL);
    if (io_in(b->lsr_port) & UART_LSR_THRE) port_transmit(b);
}

void port_resume_input(PortBlock* b) {
    io_out(b->mcr_port, static_cast<uint8_t>(io_in(b->mcr_port) | UART_MCR_RTS | UART_MCR_OUT2));
    b->flow_state &= static_cast<uint8_t>(~STATE_RTS_LOWERED);
    if (b->flow_mode & PORT_FLOW_XOFF_SENT) {
        b->flow_mode =
            static_cast<uint8_t>((b->flow_mode & ~PORT_FLOW_XOFF_SENT) | PORT_FLOW_XON_WAITING);
        port_kick(b);
    }
}

void port_xoff_expired(PortBlock* b) {
    CpuFlags saved = cpu_save_disable();
    if (b->flow_state & STATE_HELD_BY_XOFF) {
        b->flow_state &= static_cast<uint8_t>(~STATE_HELD_BY_XOFF);
        port_kick(b);
    }
    cpu_restore(saved);
}

void port_interrupt(PortBlock* owner) {
    PortBlock* b = owner;
    unsigned work = 0;
    for (;;) {
        io_out(b->pic_command_port, static_cast<uint8_t>(PIC_SPECIFIC_EOI + b->pic_line));
        if (b->port_flags & PFLAG_CHAIN_FIRST) work = 0;
        uint8_t id = io_in(b->iir_port) & UART_IIR_ID;
        if (!(id & UART_IIR_NO_INT)) {
            switch (id) {
            case UART_IIR_RLSI:
                if (port_read_lsr(b) & UART_LSR_DR) receive_all(b);
                ++work;
                break;
            case UART_IIR_RDI: // and the FIFO time-out
                receive_all(b);
                ++work;
                break;
            case UART_IIR_MSI:
                b->last_msr = io_in(b->msr_port);
                work += transmit_work(b, port_read_lsr(b));
                break;
            default: // UART_IIR_THRI
                work += transmit_work(b, port_read_lsr(b));
                break;
            }
        }
        if (b->port_flags & PFLAG_CHAIN_LAST) {
            if (work == 0) return;
        }
        b = b->chain_next;
    }
}
