// The full-screen status display of a run and the operations the progress callbacks update it
// with, plus the abort-key poll both callbacks end with.
#pragma once
#include <cstdint>

#include "platform/dos/console.h"
#include "platform/dos/dos.h"

struct ClockTime {
    int16_t hour, minute, second;
};

struct StatusScreen {
    int16_t title_column; // x: run.title_column
    int16_t title_row;    // y: run.title_row
    ClockTime start_time; // time of day when the screen was drawn
    int16_t file_number;  // current file of the batch; 0 before the first
    int16_t error_count;  // errors shown for the current file
    // Sizes and positions up to 4 GiB - 1; the batch total may pass that.
    uint32_t file_size;   // size of the current file as announced
    uint64_t batch_bytes; // sizes of all files announced so far, the current one included
    uint32_t file_position;
    uint32_t rate; // bytes per second over the whole run
    uint8_t new_file_pending;
    int16_t panel_x, panel_y; // where the next panel line goes, in panel coordinates
    // What the last elapsed_text found; show_position takes the rate's time from it.
    int32_t elapsed_hours, elapsed_minutes, elapsed_seconds;
};

extern StatusScreen status_screen;

// Where the clocks read the time of day; tests put their own clock here.
extern DosTime (*status_time_of_day)();

enum PanelForm {
    PANEL_MARKER, // ZMODEM sending: the 10h marker in front of the pre-listed line
    PANEL_PLAIN,  // ZMODEM receiving, YMODEM both ways
};

enum RateForm {
    RATE_ZMODEM, // "%8d cps"
    RATE_YMODEM, // "%d cps  "
};

constexpr int STATUS_VALUE_COLUMN = 15;
constexpr int STATUS_MAIN_RIGHT = 58; // the main window: columns 1-58, rows 1-25
constexpr int STATUS_PANEL_LEFT = 61; // the list panel: columns 61-77, rows 3-25
constexpr int STATUS_PANEL_RIGHT = 77;
constexpr int STATUS_PANEL_TOP = 3;
constexpr int STATUS_PANEL_LINES = 22;                   // pre-listed lines
constexpr int STATUS_PANEL_NAME = 12;                    // columns of a name in the panel
constexpr int STATUS_LAST_TITLE_ROW = CONSOLE_ROWS - 13; // the caller's name 12 rows below

void status_reset(); // at start-up: batch byte total 0

void draw_status_screen(const char* title);
const char* clock_text();
const char* elapsed_text();
void blank_leading_zeros(char* text);
void refresh_clocks();
void show_new_file(const char* name, PanelForm form);
void show_file_size(uint32_t size);
void show_position(uint32_t position, RateForm form, bool with_estimate);
void show_error_text(const char* text);
void show_status_text(const char* text);

// 0 (stop) after Ctrl-C, Ctrl-X or Esc, with exit_code 1; else 1. Reads at most one key; any other
// key is thrown away.
uint16_t poll_abort_key();
// From here on the keys are read in every wait as well (kernel_stop_requested), at most once a
// clock tick, and a stop seen there answers 0 to every later poll_abort_key.
void operator_stop_arm();
// Back to reading keys only on progress reports, with no stop seen (a new run).
void operator_stop_disarm();
