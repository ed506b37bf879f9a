// Text console: 80x25 cells, a window with its own 1-based coordinates, cursor, clear screen,
// clear to end of line, formatted output, single characters, scrolling inside the window.
// Cells are the truth; a renderer paints changes on the host terminal.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int CONSOLE_COLUMNS = 80;
constexpr int CONSOLE_ROWS = 25;

// Screen coordinates, 1-based. A window that does not fit the screen, or whose right or bottom edge
// lies before its left or top edge, is ignored. The cursor goes to the window's top left corner.
void console_window(int left, int top, int right, int bottom);
void console_clrscr();             // clears the window, cursor home
void console_clreol();             // to the window's right edge; the cursor stays
void console_gotoxy(int x, int y); // window coordinates; a place outside the window is ignored
int console_wherex();              // window coordinates
int console_wherey();
// CR to the window's left edge, LF one row down, BS one column back (not past the left edge),
// BEL nothing; every other byte is stored in the cell and drawn as its glyph. Past the right edge
// the cursor goes to the next row; past the bottom row the window scrolls up by one row.
void console_putch(uint8_t c);
void console_write(const char* text, size_t length); // every byte, NULs included, as putch
void console_puts(const char* text);
// Formatted output of any length; a %c of NUL is written as the NUL cell. Returns bytes written.
int console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The window in screen coordinates.
struct ConsoleWindow {
    int left, top, right, bottom;
};
ConsoleWindow console_current_window();

// The cells, for tests and for the final plain-text screen.
uint8_t console_cell(int column, int row); // screen coordinates, 1-based
// Screen row as text (the row's cells, bytes as stored), for tests. `out` holds at least 81 bytes.
void console_row_text(int row, char* out);
void console_reset(); // blank screen, whole-screen window, cursor home (tests)

// From now on the cells are shown on the host terminal: painted lazily by the idle call (at most
// every 50 ms) and completely at exit, together with putting the terminal back. With no terminal to
// draw on, the final screen is written at exit to standard output as plain text (UTF-8, trailing
// blanks dropped), unless standard output is a line. The start-up sequence calls this first.
void console_attach_host();
// True while a host terminal shows the cells as they change (attached, with a terminal to draw
// on, before the exit). Without one the cells are seen only at exit, if at all.
bool console_on_terminal();
// Paints what changed on the host terminal now (no-op before console_attach_host or with no
// terminal).
void console_flush();

// For an error that ends the program before its screen was ever shown (a line that cannot be
// opened): nothing is drawn from now on and no final screen is written, so the error written on
// standard error stays the last thing the operator reads. A screen already shown is kept as usual.
// The host's line code reaches it through terminal_discard_unshown once the console is attached.
void console_discard_unshown();
