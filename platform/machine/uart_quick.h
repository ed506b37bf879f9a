// The UART models' state, and the common case of the registers every byte passes (receive
// buffer, line status, modem status, transmit holding, modem control), decided inline at the port
// access. Anything that is not the common case goes to uart_io_read/uart_io_write. Platform
// internal: for io.h and uart.cpp.
#pragma once
#include <cstdint>

#include "platform/host/line.h"
#include "platform/machine/uart_regs.h"

// Room kept at the end of the output ring, so a byte written while the holding register reads
// full (an XON after a status check) still has a place.
constexpr uint32_t UART_OUT_RESERVE = 64;

struct UartUnit {
    Line* line;
    uint8_t number, irq;
    bool attached;
    uint8_t ier, lcr, mcr, scr, dll, dlm, fcr;
    uint8_t lsr_errors;
    uint8_t msr_lines; // bits 4-7
    uint8_t msr_delta; // bits 0-3
    uint32_t fifo_n;   // input bytes admitted into the receive FIFO
    uint8_t last_rbr;
    bool thre_pending, thre_last, irq_out;
    // An open, unpaced line that is not a device and has room for output: the holding register
    // and the transmitter read empty without a look.
    bool tx_quick;
    // What the inline paths may do, refreshed after every access that takes the long way:
    bool rbr_quick;         // attached, divisor latch closed: offset 0 is the receive buffer
    bool msr_quick;         // attached, no modem status change to report
    uint8_t lsr_quick_data; // line status while the FIFO holds bytes (0: take the long way)
    uint8_t lsr_quick_idle; // line status with the FIFO empty and the host dry (0: the long way)
    uint32_t tx_room;       // bytes the holding register takes before the long way is needed
    // A paced line whose transmitter may take a send run at one clock reading (uart.cpp): open,
    // divisor latch closed, no break, no line error for a status read to report.
    bool tx_paced_run;
    // The host had nothing at the last look: status reads leave it alone until the next service.
    bool rx_dry;
    bool carrier_seen_lost;
    bool rx_caught_up;       // paced: every input byte had been admitted at the last look
    uint32_t rx_budget;      // what the host may still give before the next idle call
    uint64_t rx_batch_until; // the host is not read before this clock time (0: now)
    // What the host gave since the program last wrote (as of the write at rx_counted_from): an
    // answer is short, a stream is not.
    uint32_t rx_since_write;
    uint64_t rx_counted_from;
    // The wait began with a read that found nothing (while the program was sending): an idle
    // call with all output handed over ends it, as the program then waits for an answer.
    bool rx_batch_after_nothing;
    // Unpaced: the last poll watched the line and found nothing to read, so the services right
    // after it (the idle call's, and the next idle call's first, whose poll watches the line
    // anyway) do not ask: the read would only say EAGAIN. Services left that do not read.
    uint8_t rx_polled_quiet;
    bool rx_seen_ready; // paced: the last poll found the line readable
    uint32_t tx_spin;
    // Pacing: ns per byte at the programmed rate, when the transmitter is free again, and when
    // the receiver finished its last byte.
    uint64_t byte_ns;
    uint64_t tx_free_at, rx_busy_until;
    uint16_t applied_divisor;
    uint8_t applied_format;
};

extern UartUnit uart_units[LINE_UNITS];

// True, with the value, when the read is the register's common case: nothing but the value and
// the receive FIFO changes.
[[gnu::always_inline]] inline bool uart_quick_read(uint16_t port, uint8_t* value) {
    int n = uart_unit_of(port);
    if (n < 0) return false;
    UartUnit& u = uart_units[n];
    switch (port & (UART_REGISTERS - 1)) {
    case UART_RX: // a byte that is not the FIFO's last
        if (!u.rbr_quick || u.fifo_n <= 1) return false;
        --u.fifo_n;
        *value = u.last_rbr = line_in_take(*u.line);
        return true;
    case UART_LSR:
        *value = u.fifo_n != 0 ? u.lsr_quick_data : u.lsr_quick_idle;
        return *value != 0;
    case UART_MSR:
        *value = u.msr_lines;
        return u.msr_quick;
    default:
        return false;
    }
}

// The interrupt enable register written again with the transmitter interrupt on while the
// holding register reads empty the quick way: raises the transmitter-empty cause; a byte written
// then takes it down again (uart.cpp).
void uart_thre_rearmed(UartUnit& u);
void uart_thre_taken(UartUnit& u);

// True when the write is the register's common case and has been done.
[[gnu::always_inline]] inline bool uart_quick_write(uint16_t port, uint8_t value) {
    int n = uart_unit_of(port);
    if (n < 0) return false;
    UartUnit& u = uart_units[n];
    switch (port & (UART_REGISTERS - 1)) {
    case UART_TX: // a byte for the line while there is room
        if (u.tx_room == 0) return false;
        if (u.thre_pending) uart_thre_taken(u);
        --u.tx_room;
        line_out_put(*u.line, value);
        return true;
    case UART_IER: // the kick's re-arm: the same enables again, transmitter interrupt among them
        if (!u.rbr_quick || value != u.ier || !(value & UART_IER_THRI) || !u.tx_quick) return false;
        if (!u.thre_pending) uart_thre_rearmed(u);
        return true;
    case UART_MCR: // modem control as it is
        return u.attached && (value & UART_MCR_WRITABLE) == u.mcr;
    default:
        return false;
    }
}

// A paced line's send run (uart.cpp): the status read in front of it and the bytes the
// transmitter's window takes, all at one clock reading.
uint32_t uart_paced_send_run(UartUnit& u, const uint8_t* src, uint32_t max);

// A polled transmit loop's common run in one step: as long as the line status reads "holding
// register empty" without side effects and the holding register takes bytes the quick way, each
// byte costs a status read and a write that change nothing else. Writes up to `max` bytes and
// returns how many (0: go byte by byte).
[[gnu::always_inline]] inline uint32_t uart_quick_send_run(uint16_t port, const uint8_t* src,
                                                           uint32_t max) {
    int n = uart_unit_of(port);
    if (n < 0) return 0;
    UartUnit& u = uart_units[n];
    if (u.tx_paced_run) return uart_paced_send_run(u, src, max);
    uint8_t status = u.fifo_n != 0 ? u.lsr_quick_data : u.lsr_quick_idle;
    uint32_t k = max < u.tx_room ? max : u.tx_room;
    if (status == 0 || k == 0) return 0;
    if (u.thre_pending) uart_thre_taken(u);
    u.tx_room -= k;
    Line& l = *u.line;
    if (k <= 8) { // a kick's few bytes: not worth a copy call
        for (uint32_t i = 0; i < k; ++i)
            line_out_put(l, src[i]);
        return k;
    }
    line_out_put_run(l, src, k);
    return k;
}

// The length of data[0, k) up to and including its first byte whose low seven bits n (below 32)
// have bit n set in `stop`: sixteen bytes per test while the set has at most four members (flow
// control's XON and XOFF, the control-key pair), one compare per member and lane.
inline uint32_t uart_run_until_stop(const uint8_t* data, uint32_t k, uint32_t stop) {
    using Block = uint8_t __attribute__((vector_size(16)));
    using Lanes = int8_t __attribute__((vector_size(16)));
    uint8_t values[4] = {0, 0, 0, 0};
    int members = 0;
    for (uint32_t rest = stop; rest != 0 && members <= 4; rest &= rest - 1)
        if (members++ < 4) values[members - 1] = static_cast<uint8_t>(__builtin_ctz(rest));
    uint32_t i = 0;
    if (members >= 1 && members <= 4) {
        // Unused members repeat the first, which changes nothing.
        for (int m = members; m < 4; ++m)
            values[m] = values[0];
        const Block v0 = Block{} + values[0], v1 = Block{} + values[1];
        const Block v2 = Block{} + values[2], v3 = Block{} + values[3];
        const Block low7 = Block{} + static_cast<uint8_t>(0x7F);
        for (; i + 16 <= k; i += 16) {
            Block w;
            __builtin_memcpy(&w, data + i, 16);
            w &= low7;
            Lanes hit = (w == v0) | (w == v1) | (w == v2) | (w == v3);
            uint64_t half[2];
            __builtin_memcpy(half, &hit, 16);
            if ((half[0] | half[1]) != 0) break;
        }
    }
    for (; i < k; ++i) {
        uint8_t low = data[i] & 0x7F;
        if (low < 32 && ((stop >> low) & 1) != 0) return i + 1;
    }
    return k;
}

// A polled receive loop's common run in one step: reads of the receive buffer, each followed by
// a line status read that shows more data and no error, while the bytes are already in the input
// ring and an unpaced line with RTS up refills the FIFO the moment it empties. Stops after a byte
// whose low seven bits n (below 32) have bit n set in `stop`, and short of the last byte the host
// has given, which takes the long way. Copies up to `max` bytes and returns how many (0: go byte
// by byte).
[[gnu::always_inline]] inline uint32_t uart_quick_receive_run(uint16_t port, uint8_t* dst,
                                                              uint32_t max, uint32_t stop) {
    int n = uart_unit_of(port);
    if (n < 0) return 0;
    UartUnit& u = uart_units[n];
    Line& l = *u.line;
    uint32_t avail = l.in_tail - l.in_head;
    if (!u.rbr_quick || u.lsr_quick_data == 0 || u.fifo_n == 0 || avail < 2) return 0;
    // Past the FIFO's bytes the refill must be what the long way would do.
    bool refills = !l.caps.paced && (u.mcr & UART_MCR_RTS) != 0;
    uint32_t k = refills ? avail - 1 : u.fifo_n - 1;
    if (k > max) k = max;
    if (k == 0) return 0;
    uint32_t at = l.in_head & (LINE_RING_BYTES - 1);
    uint32_t first = LINE_RING_BYTES - at < k ? LINE_RING_BYTES - at : k;
    __builtin_memcpy(dst, l.in + at, first);
    if (first < k) __builtin_memcpy(dst + first, l.in, k - first);
    if (stop != 0) k = uart_run_until_stop(dst, k, stop);
    l.in_head += k;
    u.last_rbr = dst[k - 1];
    uint32_t f0 = u.fifo_n;
    if (k < f0) {
        u.fifo_n = f0 - k;
    } else {
        // The FIFO emptied and was refilled (depth bytes at a time) every time.
        uint32_t depth = (u.fcr & UART_FCR_ENABLE_FIFO) ? UART_FIFO_DEPTH : 1;
        uint32_t window = f0 + depth * ((k - f0) / depth + 1);
        u.fifo_n = (window < avail ? window : avail) - k;
        u.lsr_quick_idle = 0; // what the long way leaves with bytes in the ring
    }
    return k;
}
