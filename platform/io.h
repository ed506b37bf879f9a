// The I/O port space: the 8259 at 20h-21h and four 16550 UARTs (3F8h, 2F8h, 3E8h, 2E8h).
// Every other port reads FFh and ignores writes.
#pragma once
#include <cstdint>

uint8_t io_in(uint16_t port);
void io_out(uint16_t port, uint8_t value);
