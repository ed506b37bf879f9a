// 16550A UART models, one per COM port (units 0-3 at 3F8h, 2F8h, 3E8h, 2E8h; units 0 and 2 on
// IRQ 4, units 1 and 3 on IRQ 3). Each unit's host end is its line (platform/host/line.h), opened
// on the unit's first register access.
#pragma once
#include <cstdint>

#include "platform/host/line.h"

// Register access from the I/O port space: unit 0-3, register 0-7.
uint8_t uart_io_read(uint8_t unit, uint8_t reg);
void uart_io_write(uint8_t unit, uint8_t reg, uint8_t value);

// The one table from the divisor latch and line control bits 0-5 to the host line's terms, and
// back (what a terminal was found set to, as register values).
LineFormat uart_line_format(uint16_t divisor, uint8_t lcr);
uint16_t uart_divisor_for(const LineFormat& format);
uint8_t uart_lcr_for(const LineFormat& format);

// Tests: the last value written to the FIFO control register (the register itself is write-only).
uint8_t uart_fcr(uint8_t unit);
// Tests: closes every unit's line and puts the registers back to their power-on state; the next
// access opens the line from KSZ_COMn again.
void uart_reset();
// Tests: wires the unit to descriptors (read_fd < 0: to nothing) instead of KSZ_COMn.
void uart_attach_fds(uint8_t unit, int read_fd, int write_fd);

// Beyond what a UART does, a word from the program to the line beyond the unit at I/O port
// `port`: output it had sent was wasted, the peer asking again from `wasted` bytes back. What the
// line lets go beyond the UART shrinks by what of it was in flight (line_note_wasted).
void uart_note_wasted(uint16_t port, uint32_t wasted);
