// Inside the line code: the host's speed codes and bits per second, one table both ways.
#pragma once
#include <cstdint>
#include <termios.h>

speed_t line_speed_code(uint32_t bps); // the standard speed nearest to bps
uint32_t line_speed_bps(speed_t code); // 115200 for a code the table does not hold
