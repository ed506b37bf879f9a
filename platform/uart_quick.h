// The UART models' state, and the common case of the registers every byte passes (receive
// buffer, line status, modem status, transmit holding, modem control), decided inline at the port
// access. Anything that is not the common case goes to uart_io_read/uart_io_write. Platform
// internal: for io.h and uart.cpp.
#pragma once
#include <cstdint>

#include "platform/line.h"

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
    // The host had nothing at the last look: status reads leave it alone until the next service.
    bool rx_dry;
    bool carrier_seen_lost;
    bool rx_caught_up; // paced: every input byte had been admitted at the last look
    uint8_t rx_reads_left;
    uint32_t tx_spin;
    // Pacing: ns per byte at the programmed rate, when the transmitter is free again, and when
    // the receiver finished its last byte.
    uint64_t byte_ns;
    uint64_t tx_free_at, rx_busy_until;
    uint16_t applied_divisor;
    uint8_t applied_format;
};

extern UartUnit uart_units[LINE_UNITS];

// Unit 0-3 of a port in one of the four UART blocks (3F8h, 2F8h, 3E8h, 2E8h), or -1.
[[gnu::always_inline]] inline int uart_unit_of(uint16_t port) {
    if ((port & 0xFEE8) != 0x02E8) return -1;
    return static_cast<int>(((~port >> 8) & 1) | (((~port >> 4) & 1) << 1));
}

// True, with the value, when the read is the register's common case: nothing but the value and
// the receive FIFO changes.
[[gnu::always_inline]] inline bool uart_quick_read(uint16_t port, uint8_t* value) {
    int n = uart_unit_of(port);
    if (n < 0) return false;
    UartUnit& u = uart_units[n];
    switch (port & 7) {
    case 0: // a byte that is not the FIFO's last
        if (!u.rbr_quick || u.fifo_n <= 1) return false;
        --u.fifo_n;
        *value = u.last_rbr = line_in_take(*u.line);
        return true;
    case 5:
        *value = u.fifo_n != 0 ? u.lsr_quick_data : u.lsr_quick_idle;
        return *value != 0;
    case 6:
        *value = u.msr_lines;
        return u.msr_quick;
    default:
        return false;
    }
}

// True when the write is the register's common case and has been done.
[[gnu::always_inline]] inline bool uart_quick_write(uint16_t port, uint8_t value) {
    int n = uart_unit_of(port);
    if (n < 0) return false;
    UartUnit& u = uart_units[n];
    switch (port & 7) {
    case 0: // a byte for the line while there is room
        if (u.tx_room == 0) return false;
        --u.tx_room;
        line_out_put(*u.line, value);
        return true;
    case 4: // modem control as it is
        return u.attached && (value & 0x1F) == u.mcr;
    default:
        return false;
    }
}
