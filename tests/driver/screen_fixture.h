// A status screen on the console's cells with a clock the test sets.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/batch_list.h"
#include "driver/run.h"
#include "driver/status_schedule.h"
#include "driver/status_screen.h"
#include "platform/dos/bios.h"
#include "platform/dos/console.h"

inline DosTime fake_time{12, 34, 56, 0};
inline DosTime read_fake_time() {
    return fake_time;
}

// A tick passes between any two reports unless a test holds the clock, and a terminal shows the
// screen unless a test takes it away.
inline uint32_t fake_ticks = 0;
inline bool fake_ticks_held = false;
inline bool fake_terminal = true;
inline uint32_t read_fake_ticks() {
    return fake_ticks_held ? fake_ticks : ++fake_ticks;
}
inline bool read_fake_terminal() {
    return fake_terminal;
}

inline std::string screen_row(int r) {
    char text[CONSOLE_COLUMNS + 1];
    console_row_text(r, text);
    return std::string(text, CONSOLE_COLUMNS);
}

// Columns from..to of a screen row.
inline std::string screen_cells(int r, int from, int to) {
    return screen_row(r).substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
}

// Text written at (column, row) as wide as `expected`.
inline std::string at(int column, int row, const std::string& expected) {
    return screen_cells(row, column, column + static_cast<int>(expected.size()) - 1);
}

class ScreenTest : public ::testing::Test {
  protected:
    std::vector<std::string> names;
    std::vector<char*> saved;

    void SetUp() override {
        console_reset();
        status_reset();
        operator_stop_disarm(); // a stop seen by an earlier test stands only for its own run
        bios_flush_keys();
        fake_time = DosTime{12, 34, 56, 0};
        status_time_of_day = read_fake_time;
        fake_ticks = 0;
        fake_ticks_held = false;
        fake_terminal = true;
        status_tick_count = read_fake_ticks;
        status_on_terminal = read_fake_terminal;
        status_schedule_reset();
        run = RunState{};
        run.title_column = 1;
        run.title_row = 8;
        run.direction_letter = 'S';
        run.protocol_letter = 'Z';
        exit_code = 0;
        file_list.count = 0;
        caller_known = false;
        caller_name[0] = '\0';
    }

    void TearDown() override { file_list.count = 0; }

    void list_files(std::vector<std::string> paths) {
        names = std::move(paths);
        file_list.count = static_cast<int16_t>(names.size());
        for (size_t i = 0; i < names.size(); ++i)
            file_list.paths[i] = names[i].data();
    }

    void advance_seconds(int seconds) {
        int total = fake_time.hour * 3600 + fake_time.minute * 60 + fake_time.second + seconds;
        total %= 86400;
        fake_time.hour = static_cast<uint8_t>(total / 3600);
        fake_time.minute = static_cast<uint8_t>((total % 3600) / 60);
        fake_time.second = static_cast<uint8_t>(total % 60);
    }
};
