// Inside the line code: a line's speed and format in termios terms, one table for each both
// ways (programming a device, reading what a terminal was set to).
#pragma once
#include <cstdint>
#include <termios.h>

#include "platform/host/line.h"

// Speed and format into t (the other settings are left as they are), and read back from t.
void line_termios_set(termios* t, const LineFormat& f);
LineFormat line_termios_format(const termios& t); // byte_bits and byte_ns are left to the UART

speed_t line_speed_code(uint32_t bps); // the standard speed nearest to bps
uint32_t line_speed_bps(speed_t code); // 115200 for a code the table does not hold
