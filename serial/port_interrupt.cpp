// The UART interrupt side: the handler with its chain passes, the receive and transmit steps,
// the kick, the low-water action and the XOFF time-out.
#include "platform/cpu.h"
#include "platform/io.h"
#include "serial/port_block.h"

uint8_t port_read_lsr(PortBlock* b) {
    uint8_t lsr = io_in(b->lsr_port);
    b->line_errors |= lsr & LSR_ERROR_BITS;
    return lsr;
}

namespace {

// At or above the high-water mark: hold the peer back by the configured means.
inline void high_water(PortBlock* b) {
    if (b->flow_mode & FLOW_RTS) {
        b->flow_state |= STATE_RTS_LOWERED;
        io_out(b->mcr_port, static_cast<uint8_t>(io_in(b->mcr_port) & ~MCR_RTS));
    }
    if (b->flow_mode & FLOW_SEND_XOFF) b->flow_state |= STATE_XOFF_WAITING;
}

// With the holding register empty: send, and count work unless the ring was emptied.
inline unsigned transmit_work(PortBlock* b, uint8_t lsr) {
    if (!(lsr & LSR_THR_EMPTY)) return 0;
    return port_transmit(b) ? 0 : 1;
}

inline void receive_all(PortBlock* b) {
    port_receive_step(b);
    while (port_read_lsr(b) & LSR_DATA_READY)
        port_receive_step(b);
}

} // namespace

void port_receive_step(PortBlock* b) {
    uint8_t c = io_in(b->base_port);
    uint8_t mode = b->flow_mode;
    if (mode & (FLOW_OBEY_XON | FLOW_CTRL_CK)) {
        uint8_t low = c & 0x7F;
        if ((mode & FLOW_OBEY_XON) && low == XOFF) {
            b->flow_state |= STATE_HELD_BY_XOFF;
            timer_set(b->xoff_timer, xoff_timeout);
            return;
        }
        if ((mode & FLOW_OBEY_XON) && low == XON) {
            b->flow_state &= static_cast<uint8_t>(~STATE_HELD_BY_XOFF);
            port_kick(b);
            return;
        }
        if ((mode & FLOW_CTRL_CK) && (low == 0x03 || low == 0x0B)) {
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
    if ((b->flow_mode & FLOW_XON_WAITING) || (b->flow_state & STATE_XOFF_WAITING)) port_kick(b);
}

bool port_transmit(PortBlock* b) {
    uint8_t msr = io_in(b->msr_port);
    b->last_msr = msr;
    if (!(msr & b->tx_msr_mask)) return false;
    // Nothing goes out while a break is on the line, or it would land inside the break.
    if (b->flow_state & STATE_BREAK) return false;
    if ((b->flow_mode & FLOW_XON_WAITING) || (b->flow_state & STATE_XOFF_WAITING)) {
        if (b->flow_mode & FLOW_XON_WAITING) {
            io_out(b->base_port, XON);
        } else {
            io_out(b->base_port, XOFF);
            b->flow_mode |= FLOW_XOFF_SENT;
        }
        b->flow_mode &= static_cast<uint8_t>(~FLOW_XON_WAITING);
        b->flow_state &= static_cast<uint8_t>(~STATE_XOFF_WAITING);
        return false;
    }
    if ((b->flow_state & STATE_HELD_BY_XOFF) || b->tx_count == 0) return false;
    for (;;) {
        if (!(port_read_lsr(b) & LSR_THR_EMPTY)) return false;
        uint16_t t = port_ring_next(b->tx_tail, b->tx_end);
        b->tx_tail = t;
        io_out(b->base_port, b->tx_buffer[t]);
        b->tx_count = static_cast<uint16_t>(b->tx_count - 1);
        if (b->tx_count == 0) return true;
    }
}

void port_kick(PortBlock* b) {
    io_out(b->ier_port, 0x0F);
    if (io_in(b->lsr_port) & LSR_THR_EMPTY) port_transmit(b);
}

void port_resume_input(PortBlock* b) {
    io_out(b->mcr_port, static_cast<uint8_t>(io_in(b->mcr_port) | MCR_RTS | MCR_OUT2));
    b->flow_state &= static_cast<uint8_t>(~STATE_RTS_LOWERED);
    if (b->flow_mode & FLOW_XOFF_SENT) {
        b->flow_mode = static_cast<uint8_t>((b->flow_mode & ~FLOW_XOFF_SENT) | FLOW_XON_WAITING);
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
        io_out(b->pic_command_port, static_cast<uint8_t>(0x60 + b->pic_line));
        if (b->port_flags & PFLAG_CHAIN_FIRST) work = 0;
        uint8_t id = io_in(b->iir_port) & 0x07;
        if (!(id & 0x01)) {
            switch (id) {
            case 0x06:
                if (port_read_lsr(b) & LSR_DATA_READY) receive_all(b);
                ++work;
                break;
            case 0x04:
                receive_all(b);
                ++work;
                break;
            case 0x00:
                b->last_msr = io_in(b->msr_port);
                work += transmit_work(b, port_read_lsr(b));
                break;
            default: // 0x02, transmitter empty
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
