// The I/O port space: the 8259 at 20h-21h and four 16550 UARTs (3F8h, 2F8h, 3E8h, 2E8h).
// Every other port reads FFh and ignores writes.
#pragma once
#include <cstdint>

#include "platform/uart_quick.h"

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
