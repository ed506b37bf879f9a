// The byte-level operations on the calling task's current port.
#include <cstring>

#include "kernel/kernel.h"
#include "kernel/timer.h"
#include "platform/machine/cpu.h"
#include "platform/machine/io.h"
#include "platform/machine/uart.h"
#include "serial/port_block.h"

namespace {

// Gives the lock back around one yield, so another task (or the idle call) can get on.
inline void wait_once() {
    port_give_lock();
    task_yield();
    port_take_lock();
}

// A wait for room in the send ring. After the operator's stop the bytes still to queue are
// dropped instead (false): the run ends with the cancel, which empties the ring anyway, and on a
// slow line the wait for room would hold the stop back by seconds.
inline bool wait_for_room() {
    if (kernel_stop_requested()) return false;
    wait_once();
    return true;
}

inline void resume_input_disabled(PortBlock* b) {
    CpuFlags saved = cpu_save_disable();
    port_resume_input(b);
    cpu_restore(saved);
}

inline void kick_disabled(PortBlock* b) {
    CpuFlags saved = cpu_save_disable();
    port_kick(b);
    cpu_restore(saved);
}

} // namespace

void port_set_line(uint16_t speed, uint8_t data_bits, uint8_t parity, uint8_t stop_bits) {
    PortBlock* b = port_current_locked();
    b->baud = speed;
    uint32_t divisor = speed == 0 ? 1 : UART_CLOCK_BPS / speed;
    if (divisor > 0xFFFF) divisor = 0xFFFF; // a speed of 1: the slowest the latch can hold
    io_out(b->lcr_port, UART_LCR_DLAB);
    io_out(b->base_port, static_cast<uint8_t>(divisor));
    io_out(b->ier_port, static_cast<uint8_t>(divisor >> 8));
    // Values outside the ranges would spill into other line-control bits: clamp them.
    if (data_bits < 5) data_bits = 5;
    if (data_bits > 8) data_bits = 8;
    uint8_t lcr = static_cast<uint8_t>(data_bits - 5);
    if (stop_bits == 2) lcr |= UART_LCR_STOP;
    // Odd, even, mark, space: parity on, with the even and stick bits counting 0 to 3.
    if (parity >= 1 && parity <= 4)
        lcr |= static_cast<uint8_t>(UART_LCR_PARITY | (parity - 1) * UART_LCR_EPAR);
    io_out(b->lcr_port, lcr);
    port_give_lock();
}

uint8_t port_swap_format(uint8_t format) {
    PortBlock* b = port_current_locked();
    uint8_t old = io_in(b->lcr_port);
    io_out(b->lcr_port, format & UART_LCR_FORMAT);
    port_give_lock();
    return old & UART_LCR_FORMAT;
}

int port_rx_ready() {
    PortBlock* b = port_current_locked();
    int ready = b->rx_head != b->rx_tail;
    port_give_lock();
    return ready;
}

uint8_t port_get_byte() {
    PortBlock* b = port_current_locked();
    while (b->rx_count == 0)
        wait_once();
    uint16_t t = port_ring_next(b->rx_tail, b->rx_end);
    b->rx_tail = t;
    uint8_t c = b->rx_buffer[t];
    b->rx_count = static_cast<uint16_t>(b->rx_count - 1);
    if (b->rx_count < b->rx_low_water) resume_input_disabled(b);
    port_give_lock();
    return c;
}

size_t port_get_bytes(uint8_t* out, size_t max) {
    PortBlock* b = port_current_locked();
    size_t n = 0;
    while (n < max && b->rx_count != 0) {
        // One contiguous piece of the ring at a time; no interrupt can come in between, since
        // nothing here is a delivery point.
        uint16_t start = port_ring_next(b->rx_tail, b->rx_end);
        size_t piece = b->rx_end - start;
        if (piece > b->rx_count) piece = b->rx_count;
        if (piece > max - n) piece = max - n;
        std::memcpy(out + n, b->rx_buffer + start, piece);
        n += piece;
        b->rx_tail = static_cast<uint16_t>(start + piece - 1);
        b->rx_count = static_cast<uint16_t>(b->rx_count - piece);
        // Below the mark the low-water action runs, as after every single byte; it has effect
        // only once, and it may let the handler bring more bytes at once.
        if (b->rx_count < b->rx_low_water) resume_input_disabled(b);
    }
    port_give_lock();
    return n;
}

void port_put_byte(uint8_t c) {
    PortBlock* b = port_current_locked();
    uint16_t next = port_ring_next(b->tx_head, b->tx_end);
    while (next == b->tx_tail) {
        if (!wait_for_room()) {
            port_give_lock();
            return;
        }
    }
    b->tx_head = next;
    b->tx_buffer[next] = c;
    b->tx_count = static_cast<uint16_t>(b->tx_count + 1);
    kick_disabled(b);
    port_give_lock();
}

void port_put_bytes(const uint8_t* data, size_t count) {
    PortBlock* b = port_current_locked();
    while (count != 0) {
        uint16_t next = port_ring_next(b->tx_head, b->tx_end);
        while (next == b->tx_tail) {
            if (!wait_for_room()) {
                port_give_lock();
                return;
            }
        }
        // As much as fits before the tail or the ring's end, then one kick for the lot: the
        // transmit step sends while the holding register takes bytes, as it would byte by byte.
        uint16_t tail = b->tx_tail;
        size_t room = tail >= next ? static_cast<size_t>(tail - next)
                                   : static_cast<size_t>(b->tx_end - next) + tail;
        if (room > static_cast<size_t>(b->tx_end - next))
            room = static_cast<size_t>(b->tx_end - next);
        if (room > count) room = count;
        std::memcpy(b->tx_buffer + next, data, room);
        b->tx_head = static_cast<uint16_t>(next + room - 1);
        b->tx_count = static_cast<uint16_t>(b->tx_count + room);
        data += room;
        count -= room;
        kick_disabled(b);
    }
    port_give_lock();
}

void port_purge_rx() {
    PortBlock* b = port_current_locked();
    CpuFlags saved = cpu_save_disable();
    port_resume_input(b);
    b->rx_tail = b->rx_head;
    b->rx_count = 0;
    cpu_restore(saved);
    port_give_lock();
}

void port_purge_tx() {
    PortBlock* b = port_current_locked();
    CpuFlags saved = cpu_save_disable();
    b->tx_tail = b->tx_head;
    b->tx_count = 0;
    cpu_restore(saved);
    port_give_lock();
}

void port_restart_tx(uint32_t wasted) {
    PortBlock* b = port_current_locked();
    CpuFlags saved = cpu_save_disable();
    b->tx_tail = b->tx_head;
    b->tx_count = 0;
    if (wasted != 0) uart_note_wasted(b->base_port, wasted);
    io_out(b->iir_port, PORT_FCR_ON | UART_FCR_CLEAR_XMIT);
    cpu_restore(saved);
    port_give_lock();
}

void port_release_xoff() {
    PortBlock* b = port_current_locked();
    port_xoff_expired(b);
    port_give_lock();
}

int port_xoff_out() {
    PortBlock* b = port_current_locked();
    int out = (b->flow_mode & PORT_FLOW_XOFF_SENT) || (b->flow_state & STATE_XOFF_WAITING);
    port_give_lock();
    return out;
}

int port_tx_empty() {
    PortBlock* b = port_current_locked();
    int empty = b->tx_count == 0;
    port_give_lock();
    return empty;
}

int port_carrier() {
    PortBlock* b = port_current_locked();
    int carrier = (b->last_msr & carrier_mask) != 0;
    port_give_lock();
    return carrier;
}

void port_set_flow(uint8_t mode) {
    PortBlock* b = port_current_locked();
    b->tx_msr_mask = (mode & PORT_FLOW_SEND_XOFF) ? TX_MSR_CTS : TX_MSR_ANY;
    CpuFlags saved = cpu_save_disable();
    uint8_t before = b->flow_state;
    b->flow_mode =
        static_cast<uint8_t>((b->flow_mode & ~PORT_FLOW_MODE_BITS) | (mode & PORT_FLOW_MODE_BITS));
    b->flow_state &= static_cast<uint8_t>((mode & PORT_FLOW_MODE_BITS) | ~PORT_FLOW_MODE_BITS);
    constexpr uint8_t holding = STATE_RTS_LOWERED | STATE_HELD_BY_XOFF | STATE_BREAK;
    // A sender released from a peer's XOFF is restarted even while RTS stays lowered, or its
    // queued bytes would wait for the next byte put.
    bool released = (before & STATE_HELD_BY_XOFF) && !(b->flow_state & STATE_HELD_BY_XOFF);
    if (((before & holding) && !(b->flow_state & holding)) || released) port_kick(b);
    cpu_restore(saved);
    port_give_lock();
}

uint8_t port_flow_state() {
    PortBlock* b = port_current_locked();
    uint8_t mode = b->flow_mode & PORT_FLOW_MODE_BITS;
    port_give_lock();
    return mode;
}

void port_send_break() {
    PortBlock* b = port_current_locked();
    CpuFlags saved = cpu_save_disable();
    b->flow_state |= STATE_BREAK;
    cpu_restore(saved);
    uint8_t lsr;
    do
        lsr = io_in(b->lsr_port);
    while (!(lsr & UART_LSR_TEMT));
    b->line_errors |= lsr & UART_LSR_ERRORS;
    io_out(b->lcr_port, static_cast<uint8_t>(io_in(b->lcr_port) | UART_LCR_SBC));
    delay_ticks();
    io_out(b->lcr_port, static_cast<uint8_t>(io_in(b->lcr_port) & ~UART_LCR_SBC));
    saved = cpu_save_disable();
    b->flow_state &= static_cast<uint8_t>(~STATE_BREAK);
    port_kick(b);
    cpu_restore(saved);
    port_give_lock();
}

uint16_t port_baud() {
    PortBlock* b = port_current_locked();
    uint16_t baud = b->baud;
    port_give_lock();
    return baud;
}

uint8_t port_number() {
    PortBlock* b = port_current_locked();
    uint8_t index = b->index;
    port_give_lock();
    return index;
}
