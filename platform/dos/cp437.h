// The PC character set (code page 437) as Unicode, for drawing cells on a UTF-8 terminal.
#pragma once
#include <cstdint>

// The glyph of a cell byte: every byte, control bytes included, is a printable character
// (byte 0 is a blank), so no cell can send a sequence to the terminal.
uint16_t cp437_to_unicode(uint8_t byte);
// Writes the glyph as UTF-8 into out (room for 3 bytes); returns the number of bytes.
int cp437_to_utf8(uint8_t byte, char* out);
