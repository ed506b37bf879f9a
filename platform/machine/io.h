// The I/O port space: the 8259 at 20h-21h and four 16550 UARTs (3F8h, 2F8h, 3E8h, 2E8h).
// Every other port reads FFh and ignores writes.
#pragma once
#include <cstdint>

#include "platform/machine/uart_quick.h"

// The whole port space.
uint8_t io_in_port(uint16_t port);
void io_out_port(uint16_t port, uint8_t value);

// Every byte on the line passes a UART register several times: their common case is taken
// inline, the rest goes through the port space.
[[gnu::always_inline]] inline uint8_t io_in(uint16_t port) {
    uint8_t value;
    if (uart_quick_read(port, &value)) return value;
    return io_in_port(port);
}
[[gnu::always_inline]] inline void io_out(uint16_t port, uint8_t value) {
    if (!uart_quick_write(port, value)) io_out_port(port, value);
}

// A polled loop on a UART's data register (status read, then the byte) done as one run while
// every step would be the register's common case: bytes written or read and their count, 0 when
// the loop has to go byte by byte (or the port is not a UART's data register). A receive run
// stops after a byte whose low seven bits n (below 32) have bit n set in `stop`.
[[gnu::always_inline]] inline uint32_t io_send_run(uint16_t data_port, const uint8_t* src,
                                                   uint32_t max) {
    if ((data_port & (UART_REGISTERS - 1)) != UART_TX) return 0;
    return uart_quick_send_run(data_port, src, max);
}
[[gnu::always_inline]] inline uint32_t io_receive_run(uint16_t data_port, uint8_t* dst,
                                                      uint32_t max, uint32_t stop) {
    if ((data_port & (UART_REGISTERS - 1)) != UART_RX) return 0;
    return uart_quick_receive_run(data_port, dst, max, stop);
}
