// The console's cells, window and cursor: the video BIOS's teletype behaviour on an 80x25 text
// screen. Rendering on the host lives in console_render.cpp.
#include "platform/dos/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/dos/console_cells.h"

namespace {

uint8_t cells[CONSOLE_ROWS][CONSOLE_COLUMNS];
ConsoleWindow win{1, 1, CONSOLE_COLUMNS, CONSOLE_ROWS};
int cursor_column = 1; // screen coordinates
int cursor_row = 1;
// The renderer compares this with the count it last painted, so a cell or cursor change that
// skipped the increment could stay unpainted.
uint32_t changes = 0;
bool initialised = false;

void ensure_initialised() {
    if (initialised) return;
    // Static storage starts as NUL bytes, not blanks, so the public functions that touch cells
    // come through here first.
    std::memset(cells, ' ', sizeof cells);
    initialised = true;
}

void blank(int row, int from, int to) {
    for (int c = from; c <= to; ++c)
        cells[row - 1][c - 1] = ' ';
}

// Function 06h: the window's rows move up by one, a blank row enters at the bottom.
void scroll_up() {
    // Rows are 1-based, so cells[r] is the row below row r. Copying from the top down reads each
    // row before it is overwritten; a one-row window skips the loop and is just blanked.
    for (int r = win.top; r < win.bottom; ++r)
        std::memcpy(&cells[r - 1][win.left - 1], &cells[r][win.left - 1],
                    static_cast<size_t>(win.right - win.left + 1));
    blank(win.bottom, win.left, win.right);
}

void line_feed() {
    if (cursor_row < win.bottom)
        ++cursor_row;
    else
        scroll_up();
}

void put(uint8_t c) {
    switch (c) {
    case '\r':
        cursor_column = win.left;
        break;
    case '\n':
        line_feed();
        break;
    case '\b':
        if (cursor_column > win.left) --cursor_column;
        break;
    case '\a':
        break;
    default:
        cells[cursor_row - 1][cursor_column - 1] = c;
        // The wrap comes right after the last column is written, not with the next byte, so the
        // cursor never rests outside the window. In the full window, a byte at column 80 of row 25
        // scrolls at once and leaves the cursor at column 1 of row 25.
        if (++cursor_column > win.right) {
            cursor_column = win.left;
            line_feed();
        }
    }
}

} // namespace

void console_window(int left, int top, int right, int bottom) {
    ensure_initialised();
    // put, blank and scroll_up index cells without bounds checks; they rely on this test keeping
    // the window on the screen.
    if (left < 1 || top < 1 || right > CONSOLE_COLUMNS || bottom > CONSOLE_ROWS || left > right ||
        top > bottom)
        return;
    win = ConsoleWindow{left, top, right, bottom};
    cursor_column = left;
    cursor_row = top;
    ++changes;
}

void console_clrscr() {
    ensure_initialised();
    for (int r = win.top; r <= win.bottom; ++r)
        blank(r, win.left, win.right);
    cursor_column = win.left;
    cursor_row = win.top;
    ++changes;
}

void console_clreol() {
    ensure_initialised();
    blank(cursor_row, cursor_column, win.right);
    ++changes;
}

void console_gotoxy(int x, int y) {
    ensure_initialised();
    // Both coordinates are 1-based, hence the -1: with win.left 10, x 5 is screen column 14.
    int column = win.left + x - 1;
    int row = win.top + y - 1;
    if (x < 1 || y < 1 || column > win.right || row > win.bottom) return;
    cursor_column = column;
    cursor_row = row;
    ++changes;
}

int console_wherex() {
    return cursor_column - win.left + 1;
}

int console_wherey() {
    return cursor_row - win.top + 1;
}

void console_putch(uint8_t c) {
    ensure_initialised();
    put(c);
    ++changes;
}

void console_write(const char* text, size_t length) {
    ensure_initialised();
    for (size_t i = 0; i < length; ++i)
        put(static_cast<uint8_t>(text[i]));
    // One increment covers the whole text, since the renderer only asks whether the count differs.
    ++changes;
}

void console_puts(const char* text) {
    console_write(text, std::strlen(text));
}

int console_printf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass over the same arguments needs its own
    // copy.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return n;
    }
    // n leaves out the terminating NUL: 511 bytes still fit in small, 512 take the second pass.
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        console_write(small, static_cast<size_t>(n));
        return n;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    console_write(big.data(), static_cast<size_t>(n));
    return n;
}

ConsoleWindow console_current_window() {
    return win;
}

uint8_t console_cell(int column, int row) {
    ensure_initialised();
    if (column < 1 || column > CONSOLE_COLUMNS || row < 1 || row > CONSOLE_ROWS) return ' ';
    return cells[row - 1][column - 1];
}

// A row off the screen gives 80 blanks. A NUL cell is copied as it is, so strlen on the result may
// stop early.
void console_row_text(int row, char* out) {
    for (int c = 1; c <= CONSOLE_COLUMNS; ++c)
        out[c - 1] = static_cast<char>(console_cell(c, row));
    out[CONSOLE_COLUMNS] = '\0';
}

void console_reset() {
    // Dropping the flag makes the next call blank the cells again.
    initialised = false;
    ensure_initialised();
    win = ConsoleWindow{1, 1, CONSOLE_COLUMNS, CONSOLE_ROWS};
    cursor_column = 1;
    cursor_row = 1;
    ++changes;
}

uint32_t console_change_count() {
    return changes;
}

void console_cursor_screen(int* column, int* row) {
    *column = cursor_column;
    *row = cursor_row;
}
