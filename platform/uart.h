// 16550A UART models, one per COM port (units 0-3 at 3F8h, 2F8h, 3E8h, 2E8h).
#pragma once
#include <cstdint>

// Register access from the I/O port space: unit 0-3, register 0-7.
uint8_t uart_io_read(uint8_t unit, uint8_t reg);
void uart_io_write(uint8_t unit, uint8_t reg, uint8_t value);
