// The status display: laid out once per run, then updated field by field by the progress
// callbacks. Every value sits in the main window (columns 1-58), so clearing to the end of a line
// never touches the file-list panel at columns 61-77.
#include "driver/status_screen.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "driver/batch_list.h"
#include "driver/run.h"
#include "platform/dos/console.h"

StatusScreen status_screen;
DosTime (*status_time_of_day)() = dos_get_time;

namespace {

constexpr uint8_t RULE_CHARACTER = 0xCD;
constexpr uint8_t MARKER_CHARACTER = 0x10;

DosTime last_reading{};
char clock_buffer[40];
char elapsed_buffer[40];

int x() {
    return status_screen.title_column;
}
int y() {
    return status_screen.title_row;
}

void main_window() {
    console_window(1, 1, STATUS_MAIN_RIGHT, CONSOLE_ROWS);
}

// A value that may be long (a host file name, an error text from the line): cleared to the end of
// the row first, then written only as far as the main window reaches, so it never runs on into the
// next row. On the window's bottom row the last column stays free, or the window would scroll.
void put_field(int column, int row, const char* text) {
    console_gotoxy(column, row);
    console_clreol();
    size_t room = static_cast<size_t>(STATUS_MAIN_RIGHT - column + 1);
    if (row == CONSOLE_ROWS) --room;
    size_t length = std::strlen(text);
    console_write(text, length < room ? length : room);
}

// One panel line: number, name cut to its 12 columns, and the whole line kept inside the panel's
// width so that every file takes exactly one row.
void put_panel_line(const char* prefix, int number, const char* name, int width) {
    char line[64];
    int n = std::snprintf(line, sizeof line, "%s%2d. %-12.12s", prefix, number, name);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (length > static_cast<size_t>(width - 1)) length = static_cast<size_t>(width - 1);
    console_write(line, length);
}

// Decimal text of v as printf's "%*d" (pad ' ') or "%0*d" (pad '0') gives it, without the cost of
// a format parse on every subpacket. Returns the end; no NUL.
char* put_decimal(char* out, int64_t v, int width, char pad) {
    char digits[24];
    int n = 0;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    int length = n + (v < 0 ? 1 : 0);
    if (pad == '0' && v < 0) *out++ = '-';
    for (; length < width; ++length)
        *out++ = pad;
    if (pad != '0' && v < 0) *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// put_decimal of a value of two digits at most, which every clock field but a long estimate's
// hours is.
char* put_two(char* out, int64_t v, char pad) {
    if (v < 0 || v > 99) return put_decimal(out, v, 2, pad);
    *out++ = v < 10 ? pad : static_cast<char>('0' + v / 10);
    *out++ = static_cast<char>('0' + v % 10);
    return out;
}

// "%2d:%02d:%02d" of three values, with its NUL.
void put_clock(char* out, int64_t hours, int64_t minutes, int64_t seconds) {
    out = put_two(out, hours, ' ');
    *out++ = ':';
    out = put_two(out, minutes, '0');
    *out++ = ':';
    out = put_two(out, seconds, '0');
    *out = '\0';
}

} // namespace

void status_reset() {
    status_screen = StatusScreen{};
}

const char* clock_text() {
    last_reading = status_time_of_day();
    put_clock(clock_buffer, last_reading.hour, last_reading.minute, last_reading.second);
    return clock_buffer;
}

// Measured at the time the last clock_text read, so the two clocks on the title row always agree.
const char* elapsed_text() {
    int32_t hours = last_reading.hour - status_screen.start_time.hour;
    int32_t minutes = last_reading.minute - status_screen.start_time.minute;
    int32_t seconds = last_reading.second - status_screen.start_time.second;
    if (seconds < 0) {
        seconds += 60;
        minutes -= 1;
    }
    if (minutes < 0) {
        minutes += 60;
        hours -= 1;
    }
    if (hours < 0) hours += 24; // the run crossed midnight
    status_screen.elapsed_hours = hours;
    status_screen.elapsed_minutes = minutes;
    status_screen.elapsed_seconds = seconds;
    put_clock(elapsed_buffer, hours, minutes, seconds);
    blank_leading_zeros(elapsed_buffer);
    return elapsed_buffer;
}

// " 0:05:07" reads "    5:07", " 0:00:07" "     :07". A minutes' second digit is blanked only
// after a blanked first one, so ten minutes stay "10".
void blank_leading_zeros(char* text) {
    if (text[0] != ' ' || text[1] != '0') return;
    text[1] = ' ';
    text[2] = ' ';
    if (text[3] != '0') return;
    text[3] = ' ';
    if (text[4] == '0') text[4] = ' ';
}

namespace {

// The screen starts below whatever start-up wrote (its clock on the row the cursor rests on);
// when that leaves too few rows, the text moves up as a terminal scrolls it.
int16_t title_row_below_text() {
    int want = console_wherey() + 1;
    if (want < run.title_row) want = run.title_row;
    if (want <= STATUS_LAST_TITLE_ROW) return static_cast<int16_t>(want);
    console_gotoxy(1, CONSOLE_ROWS);
    for (int i = STATUS_LAST_TITLE_ROW; i < want; ++i)
        console_putch('\n');
    return STATUS_LAST_TITLE_ROW;
}

} // namespace

void draw_status_screen(const char* title) {
    exit_code = 0;
    status_screen.title_column = run.title_column;
    status_screen.title_row = title_row_below_text();
    const char* now = clock_text();
    status_screen.start_time =
        ClockTime{last_reading.hour, last_reading.minute, last_reading.second};
    const char* elapsed = elapsed_text();

    console_gotoxy(x(), y());
    console_puts(title);
    console_gotoxy(x() + 20, y() - 1);
    console_puts(now);
    console_gotoxy(x() + 20, y());
    console_puts(now);
    console_gotoxy(x() + 30, y());
    console_puts(elapsed);

    console_puts("\r\n\n    Filename:\r\n");
    console_puts("    Filesize:\r\n\n");
    console_puts("  Byte Count:\r\n\n");
    console_puts("  Last Error:\r\n");
    console_puts("     At Byte:\r\n\n");
    console_puts(" Error Count:\r\n");
    if (caller_known) {
        // The name stops at column 58, short of the panel.
        console_printf("\r\n Caller Name: %.44s", caller_name);
    }
    status_screen.error_count = 0;
    status_screen.file_number = 0;

    console_gotoxy(STATUS_PANEL_LEFT, 1);
    console_puts("   File List");
    console_gotoxy(STATUS_PANEL_LEFT, 2);
    for (int i = 0; i < 16; ++i)
        console_putch(RULE_CHARACTER);

    status_screen.panel_x = 1;
    status_screen.panel_y = 1;
    if (run.direction_letter == 'S') {
        console_window(STATUS_PANEL_LEFT, STATUS_PANEL_TOP, STATUS_PANEL_RIGHT, CONSOLE_ROWS);
        for (int i = 1; i <= file_list.count && i <= STATUS_PANEL_LINES; ++i) {
            console_gotoxy(1, i);
            put_panel_line("", i, path_tail(file_list.paths[i - 1]),
                           STATUS_PANEL_RIGHT - STATUS_PANEL_LEFT + 1);
        }
        console_window(1, 1, CONSOLE_COLUMNS, CONSOLE_ROWS);
    }
}

void refresh_clocks() {
    main_window();
    const char* now = clock_text();
    console_gotoxy(x() + 20, y());
    console_puts(now);
    const char* elapsed = elapsed_text();
    console_gotoxy(x() + 30, y());
    console_puts(elapsed);
}

void show_new_file(const char* name, PanelForm form) {
    main_window();
    status_screen.file_number += 1;
    put_field(STATUS_VALUE_COLUMN, y() + 2, name);
    for (int offset : {3, 5, 7, 8, 10}) {
        console_gotoxy(STATUS_VALUE_COLUMN, y() + offset);
        console_clreol();
    }
    if (form == PANEL_MARKER) {
        // One column left of the panel, so the marker stands in front of the pre-listed line.
        console_window(STATUS_PANEL_LEFT - 1, STATUS_PANEL_TOP, STATUS_PANEL_RIGHT, CONSOLE_ROWS);
        if (status_screen.file_number > 1) {
            console_gotoxy(1, status_screen.panel_y - 1);
            console_putch(' ');
        }
        console_gotoxy(1, status_screen.panel_y);
        const char marker[] = {static_cast<char>(MARKER_CHARACTER), '\0'};
        put_panel_line(marker, status_screen.file_number, name,
                       STATUS_PANEL_RIGHT - STATUS_PANEL_LEFT + 2);
    } else {
        console_window(STATUS_PANEL_LEFT, STATUS_PANEL_TOP, STATUS_PANEL_RIGHT, CONSOLE_ROWS);
        console_gotoxy(status_screen.panel_x, status_screen.panel_y);
        put_panel_line("", status_screen.file_number, name,
                       STATUS_PANEL_RIGHT - STATUS_PANEL_LEFT + 1);
    }
    console_puts("\r\n"); // on the panel's last row this scrolls the panel by one line
    status_screen.panel_x = static_cast<int16_t>(console_wherex());
    status_screen.panel_y = static_cast<int16_t>(console_wherey());
    main_window();
}

void show_file_size(uint32_t size) {
    main_window();
    status_screen.file_size = size;
    status_screen.batch_bytes += size;
    console_gotoxy(STATUS_VALUE_COLUMN, y() + 3);
    console_printf("%lu        ", static_cast<unsigned long>(size));
}

void show_position(uint32_t position, RateForm form, bool with_estimate) {
    main_window();
    status_screen.file_position = position;
    console_gotoxy(STATUS_VALUE_COLUMN, y() + 5);
    char text[48];
    char* end = put_decimal(text, position, 0, ' ');
    std::memcpy(end, "        ", 8);
    console_write(text, static_cast<size_t>(end + 8 - text));

    int64_t seconds = static_cast<int64_t>(status_screen.elapsed_hours) * 3600 +
                      static_cast<int64_t>(status_screen.elapsed_minutes) * 60 +
                      status_screen.elapsed_seconds;
    // The earlier files counted as fully sent, plus the progress in this one. Before a whole
    // second has passed there is no rate yet.
    int64_t bytes = static_cast<int64_t>(status_screen.batch_bytes) - status_screen.file_size +
                    status_screen.file_position;
    status_screen.rate = seconds > 0 && bytes > 0 ? static_cast<uint32_t>(bytes / seconds) : 0;

    console_gotoxy(x() + 43, y());
    char* rate_end = put_decimal(text, status_screen.rate, form == RATE_ZMODEM ? 8 : 0, ' ');
    const char* unit = form == RATE_ZMODEM ? " cps" : " cps  ";
    size_t unit_length = std::strlen(unit);
    std::memcpy(rate_end, unit, unit_length);
    size_t rate_length = static_cast<size_t>(rate_end - text) + unit_length;
    // A rate of more than eight digits (files past 2 GiB) widens the field: once it has, blanks
    // after it cover what a longer rate left there.
    static size_t widest = 0;
    size_t shown = rate_length;
    if (rate_length > widest) widest = rate_length;
    if (widest > 12 && widest <= 16) {
        for (; shown < widest; ++shown)
            text[shown] = ' ';
    }
    console_write(text, shown);

    if (!with_estimate) return;
    console_gotoxy(x() + 43, y() - 1);
    if (status_screen.rate == 0) {
        console_clreol(); // no estimate without a rate
        return;
    }
    int64_t left = (static_cast<int64_t>(status_screen.file_size) - status_screen.file_position) /
                   status_screen.rate;
    if (left < 0) left = 0; // past the announced size: nothing is left
    char estimate[80];
    put_clock(estimate, left / 3600, (left % 3600) / 60, left % 60);
    std::strcat(estimate, " Est");
    blank_leading_zeros(estimate);
    console_puts(estimate);
}

void show_error_text(const char* text) {
    main_window();
    put_field(STATUS_VALUE_COLUMN, y() + 7, text);
    console_gotoxy(STATUS_VALUE_COLUMN, y() + 8);
    console_printf("%lu        ", static_cast<unsigned long>(status_screen.file_position));
    status_screen.error_count += 1;
    console_gotoxy(STATUS_VALUE_COLUMN, y() + 10);
    console_printf("%d     ", status_screen.error_count);
}

void show_status_text(const char* text) {
    main_window();
    put_field(STATUS_VALUE_COLUMN, y() + 5, text);
}
