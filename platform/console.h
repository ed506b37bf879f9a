// Text console: 80x25 cells, a window with its own 1-based coordinates, cursor, clear screen,
// clear to end of line, formatted output, single characters, scrolling inside the window.
// Cells are the truth; a renderer paints changes on the host terminal.
#pragma once
#include <cstdint>

constexpr int CONSOLE_COLUMNS = 80;
constexpr int CONSOLE_ROWS = 25;

void console_window(int left, int top, int right, int bottom); // screen coordinates, 1-based
void console_clrscr();                                         // clears the window, cursor home
void console_clreol();                                         // to the window's right edge
void console_gotoxy(int x, int y);                             // window coordinates
int console_wherex();
int console_wherey();
void console_putch(uint8_t c); // CR, LF, BS and BEL act; other bytes are drawn as glyphs
void console_puts(const char* text);
int console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The cells, for tests and for the final plain-text screen.
uint8_t console_cell(int column, int row); // screen coordinates, 1-based
// Paints what changed on the host terminal (the idle call does this now and then, exit does it last).
void console_flush();
void console_reset(); // blank screen, whole-screen window, cursor home (tests)
