// Shows the console's cells on the host terminal: lazily from the idle call, completely at exit;
// or, with no terminal, as plain text on standard output at exit (standard error when standard
// output is a line).
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/dos/bios.h"
#include "platform/dos/console.h"
#include "platform/dos/console_cells.h"
#include "platform/dos/cp437.h"
#include "platform/host/clock.h"
#include "platform/host/host.h"
#include "platform/host/terminal.h"
#include "platform/machine/idle.h"

namespace {

constexpr uint64_t PAINT_INTERVAL_NS = 50000000; // 50 ms
constexpr uint16_t CURSOR_HIDDEN = 0x2000;

bool attached = false;
bool painted_once = false;
bool final_done = false;
int16_t shown[CONSOLE_ROWS][CONSOLE_COLUMNS];
int shown_visible = -1;
int shown_cursor_column = -1;
int shown_cursor_row = -1;
uint32_t painted_changes = 0;
uint16_t painted_shape = 0;
uint64_t last_paint_ns = 0;

// Plain static storage: the exit lists may run after static objects are gone.
char out[CONSOLE_ROWS * (CONSOLE_COLUMNS * 3 + 16) + 256];
size_t out_length = 0;

void emit(const char* s, size_t n) {
    if (out_length + n > sizeof out) return; // cannot happen: the buffer holds a full screen
    std::memcpy(out + out_length, s, n);
    out_length += n;
}

void emit(const char* s) {
    emit(s, std::strlen(s));
}

void emit_goto(int column, int row) {
    char seq[24];
    int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    emit(seq, static_cast<size_t>(n));
}

void send(int fd) {
    terminal_write_all(fd, out, out_length);
    out_length = 0;
}

void paint(bool final) {
    int fd = terminal_draw_fd();
    if (fd < 0) return;
    out_length = 0;
    if (!painted_once) {
        painted_once = true;
        // No autowrap: a terminal narrower than 80 columns must not scroll when a row is painted.
        emit("\x1b[?7l\x1b[H\x1b[2J");
        for (auto& row : shown)
            for (auto& cell : row)
                cell = -1;
    }
    painted_changes = console_change_count();
    painted_shape = bios_cursor_shape();
    int host_column = -1;
    int host_row = -1;
    for (int r = 1; r <= CONSOLE_ROWS; ++r) {
        for (int c = 1; c <= CONSOLE_COLUMNS; ++c) {
            uint8_t b = console_cell(c, r);
            if (shown[r - 1][c - 1] == b) continue;
            if (host_row != r || host_column != c) emit_goto(c, r);
            char glyph[4];
            emit(glyph, static_cast<size_t>(cp437_to_utf8(b, glyph)));
            shown[r - 1][c - 1] = b;
            host_row = r;
            host_column = c + 1;
        }
    }
    int column = 1;
    int row = 1;
    console_cursor_screen(&column, &row);
    if (host_row != -1 || column != shown_cursor_column || row != shown_cursor_row || final) {
        emit_goto(column, row);
        shown_cursor_column = column;
        shown_cursor_row = row;
    }
    int visible = (final || painted_shape != CURSOR_HIDDEN) ? 1 : 0;
    if (visible != shown_visible) {
        emit(visible ? "\x1b[?25h" : "\x1b[?25l");
        shown_visible = visible;
    }
    if (final) {
        emit("\x1b[?7h");
        if (column != 1) emit("\r\n"); // the shell's prompt starts on a line of its own
    }
    send(fd);
    last_paint_ns = clock_now_ns();
}

// The final screen for a log: each row as UTF-8 with its trailing blanks dropped, no empty rows at
// the end.
void write_plain_screen(int fd) {
    int last = CONSOLE_ROWS;
    auto blank_row = [](int r) {
        for (int c = 1; c <= CONSOLE_COLUMNS; ++c) {
            uint8_t b = console_cell(c, r);
            if (b != ' ' && b != 0) return false;
        }
        return true;
    };
    while (last > 0 && blank_row(last))
        --last;
    out_length = 0;
    for (int r = 1; r <= last; ++r) {
        int end = CONSOLE_COLUMNS;
        while (end > 0 && (console_cell(end, r) == ' ' || console_cell(end, r) == 0))
            --end;
        for (int c = 1; c <= end; ++c) {
            char glyph[4];
            emit(glyph, static_cast<size_t>(cp437_to_utf8(console_cell(c, r), glyph)));
        }
        emit("\n", 1);
    }
    send(fd);
}

void at_exit_normal() {
    if (final_done) return;
    final_done = true;
    if (terminal_draw_fd() >= 0)
        paint(true);
    else if (!terminal_stdout_is_line())
        write_plain_screen(1);
    // A line on standard output (a door): what the run said goes to standard error instead, for
    // the board's log, and never onto the caller's line.
    if (terminal_stdout_is_line() && terminal_stderr_is_free()) write_plain_screen(2);
    terminal_restore_modes();
}

// After a fault: no painting, only the terminal's modes and cursor.
void at_exit_safe() {
    if (final_done) return;
    final_done = true;
    if (painted_once) {
        static const char back[] = "\x1b[?7h\x1b[?25h\r\n";
        terminal_write_all(terminal_draw_fd(), back, sizeof back - 1);
    }
    terminal_restore_modes();
}

bool service(void*) {
    if (!attached || final_done) return false;
    if (console_change_count() == painted_changes && bios_cursor_shape() == painted_shape &&
        painted_once)
        return false;
    if (painted_once && clock_now_ns() - last_paint_ns < PAINT_INTERVAL_NS) return false;
    paint(false);
    return false;
}

int no_fds(void*, int*, short*, int) {
    return 0;
}

} // namespace

void console_attach_host() {
    if (attached) return;
    attached = true;
    host_add_restorer(HostRestorer{at_exit_normal, at_exit_safe});
    terminal_on_discard_unshown(console_discard_unshown);
    idle_register(IdleDevice{service, no_fds, out});
}

void console_discard_unshown() {
    if (painted_once) return;
    final_done = true; // the exit paints nothing and writes no final screen
    terminal_restore_modes();
}

bool console_on_terminal() {
    return attached && !final_done && terminal_draw_fd() >= 0;
}

void console_flush() {
    if (!attached || final_done) return;
    paint(false);
}
