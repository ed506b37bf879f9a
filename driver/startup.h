// The start-up sequence: the program's whole control flow, from the banner to the exit code.
#pragma once
#include <cstdint>

[[noreturn]] void startup_run(int argc, char** argv);

// The fixed parameters, read as decimal numbers up to the first character that is not a digit
// (blanks before them and a sign allowed): "2400x" is 2400. A text without digits, or a port
// number that does not fit, reads as 0, which port set-up refuses before the port is touched; a
// speed beyond 32 bits reads as the nearest 32-bit value (a huge speed runs at 115200).
int16_t read_port_number(const char* text);
int32_t read_line_speed(const char* text);
// The two mode letters, upper-cased; a missing letter is NUL (an empty mode gives two NULs).
void read_mode(const char* text, char* direction_letter, char* protocol_letter);

// Video interrupt function 01h with the two scan lines; on a monochrome adapter both are 5 lower.
void set_cursor_shape(uint8_t start_line, uint8_t end_line);
void restore_cursor();
void hide_cursor();
