// The status display on the console's cells: positions, forms, clocks, rate, panel.
#include <cstdio>

#include "screen_fixture.h"

namespace {

TEST_F(ScreenTest, EveryLabelValueAndClockAtItsPlace) {
    // The first path has directories, and the panel is expected to show only its last part.
    list_files({"C:\\FILES\\ALPHA.ZIP", "beta.tar.gz"});
    std::strcpy(caller_name, "JOHN SMITH");
    caller_known = true;
    // Set to a nonzero value so that the check after drawing proves the drawing clears it.
    exit_code = 1;
    draw_status_screen("Zmodem Transmit");
    EXPECT_EQ(exit_code, 0);

    EXPECT_EQ(at(1, 8, "Zmodem Transmit"), "Zmodem Transmit");
    EXPECT_EQ(at(21, 7, "12:34:56"), "12:34:56"); // start time
    EXPECT_EQ(at(21, 8, "12:34:56"), "12:34:56"); // current time
    EXPECT_EQ(at(31, 8, "     :00"), "     :00"); // elapsed, right after drawing
    const struct {
        int row;
        const char* label;
    } labels[] = {{10, "    Filename:"},           {11, "    Filesize:"}, {13, "  Byte Count:"},
                  {15, "  Last Error:"},           {16, "     At Byte:"}, {18, " Error Count:"},
                  {20, " Caller Name: JOHN SMITH"}};
    for (const auto& l : labels)
        EXPECT_EQ(at(1, l.row, l.label), l.label) << l.row;
    EXPECT_EQ(at(61, 1, "   File List"), "   File List");
    // Character 0xCD is the double horizontal line of code page 437.
    EXPECT_EQ(screen_cells(2, 61, 77), std::string(16, '\xCD') + " ");
    // Column 60 holds the marker and the entry starts at column 61, so a range from 60 also shows
    // that no file is marked yet.
    EXPECT_EQ(screen_cells(3, 60, 77), "  1. ALPHA.ZIP    ");
    EXPECT_EQ(screen_cells(4, 60, 77), "  2. beta.tar.gz  ");

    show_new_file("ALPHA.ZIP", PANEL_MARKER);
    show_file_size(12345);
    // Two seconds pass and 5000 bytes are sent, so the rate is 5000 / 2 = 2500. The remaining 7345
    // bytes at that rate take 2.9 seconds, shown rounded down as :02.
    advance_seconds(2);
    refresh_clocks();
    show_position(5000, RATE_ZMODEM, true);
    // Reporting an error also copies the current position to row 16 and raises the count on row
    // 18.
    show_error_text("Bad data CRC");
    // The space after each expected value checks that the cell behind it is blank.
    EXPECT_EQ(at(15, 10, "ALPHA.ZIP "), "ALPHA.ZIP ");
    EXPECT_EQ(at(15, 11, "12345 "), "12345 ");
    EXPECT_EQ(at(15, 13, "5000 "), "5000 ");
    EXPECT_EQ(at(15, 15, "Bad data CRC "), "Bad data CRC ");
    EXPECT_EQ(at(15, 16, "5000 "), "5000 ");
    EXPECT_EQ(at(15, 18, "1 "), "1 ");
    EXPECT_EQ(at(21, 8, "12:34:58"), "12:34:58");
    EXPECT_EQ(at(31, 8, "     :02"), "     :02");
    EXPECT_EQ(at(44, 8, "    2500 cps"), "    2500 cps");
    EXPECT_EQ(at(44, 7, "     :02 Est"), "     :02 Est");
    EXPECT_EQ(screen_cells(3, 60, 61), "\x10 ");
    // The start-up lines above the title are left as they were.
    EXPECT_EQ(screen_cells(1, 1, 58), std::string(58, ' '));
}

// A file list is present, yet only the sending direction lists it in the panel beforehand.
TEST_F(ScreenTest, ReceivingListsNothingAndLeavesTheWholeScreenWindow) {
    run.direction_letter = 'R';
    list_files({"A.ZIP"});
    draw_status_screen("Zmodem Receive");
    EXPECT_EQ(screen_cells(3, 60, 77), std::string(18, ' '));
    ConsoleWindow w = console_current_window();
    EXPECT_EQ(w.left, 1);
    EXPECT_EQ(w.right, 80);
    EXPECT_EQ(w.bottom, 25);
    EXPECT_EQ(screen_row(20), std::string(80, ' ')); // no caller file, no caller line
}

// The start is second 86390 of the day and the new time is second 10. The difference is negative,
// so a day is added: 10 - 86390 + 86400 = 20.
TEST_F(ScreenTest, ElapsedTimeAcrossMidnight) {
    fake_time = DosTime{23, 59, 50, 0};
    draw_status_screen("Zmodem Receive");
    fake_time = DosTime{0, 0, 10, 0};
    refresh_clocks();
    // The time of day keeps its zero hour, while the elapsed time below has its leading zeros
    // blanked.
    EXPECT_EQ(at(21, 8, " 0:00:10"), " 0:00:10");
    EXPECT_EQ(at(31, 8, "     :20"), "     :20");
    EXPECT_EQ(status_screen.elapsed_seconds, 20);
    EXPECT_EQ(status_screen.elapsed_hours, 0);
}

// Each size shown adds to the batch total, here 1000 + 3000. The rate counts earlier files as
// wholly sent, plus the position in the current one.
TEST_F(ScreenTest, RateAndEstimateOverTheBatch) {
    draw_status_screen("Zmodem Transmit");
    show_new_file("ONE.ZIP", PANEL_MARKER);
    show_file_size(1000);
    show_new_file("TWO.ZIP", PANEL_MARKER);
    show_file_size(3000);
    advance_seconds(10);
    refresh_clocks();
    show_position(1000, RATE_ZMODEM, true);
    EXPECT_EQ(status_screen.rate, 200); // (4000 - 3000 + 1000) / 10
    EXPECT_EQ(at(44, 8, "     200 cps"), "     200 cps");
    // The estimate covers the current file only: (3000 - 1000) / 200 = 10 seconds.
    EXPECT_EQ(at(44, 7, "     :10 Est"), "     :10 Est");
}

// With no whole second elapsed there is nothing to divide by, so the rate is shown as 0 and the
// estimate stays blank. After one second the rate is 4000, and the remaining 96000 bytes take 24
// seconds.
TEST_F(ScreenTest, NoRateBeforeAWholeSecondAndNoEstimateWithoutRate) {
    draw_status_screen("Zmodem Transmit");
    show_new_file("ONE.ZIP", PANEL_MARKER);
    show_file_size(100000);
    refresh_clocks();
    show_position(4000, RATE_ZMODEM, true);
    EXPECT_EQ(at(44, 8, "       0 cps"), "       0 cps");
    EXPECT_EQ(screen_cells(7, 44, 58), std::string(15, ' '));
    advance_seconds(1);
    refresh_clocks();
    show_position(4000, RATE_ZMODEM, true);
    EXPECT_EQ(at(44, 7, "     :24 Est"), "     :24 Est");
    // A rate that falls to 0 takes the old estimate away.
    show_new_file("TWO.ZIP", PANEL_MARKER);
    show_file_size(0);
    // Without this the 100000 bytes of the first file would still count as sent and keep the rate
    // above 0.
    status_screen.batch_bytes = 0;
    show_position(0, RATE_ZMODEM, true);
    EXPECT_EQ(screen_cells(7, 44, 58), std::string(15, ' '));
}

// 100000000 bytes in 100 seconds give 1000000, well past 65535. The other 100000000 bytes then
// need 100 seconds, shown as 1:40.
TEST_F(ScreenTest, UnpacedLinesRateAboveSixteenBits) {
    draw_status_screen("Zmodem Transmit");
    show_new_file("BIG.BIN", PANEL_MARKER);
    show_file_size(200000000);
    advance_seconds(100);
    refresh_clocks();
    show_position(100000000, RATE_ZMODEM, true);
    EXPECT_EQ(status_screen.rate, 1000000);
    EXPECT_EQ(at(44, 8, " 1000000 cps"), " 1000000 cps");
    EXPECT_EQ(at(44, 7, "    1:40 Est"), "    1:40 Est");
}

// The byte count, rate and estimate texts at the edges of their number ranges: files past 2 GiB
// up to 4 GiB - 1, batches past 4 GiB, estimates of a hundred hours and more.
TEST_F(ScreenTest, PositionRateAndEstimateTextsAtTheirEdges) {
    // One byte in 3599 seconds gives a rate of 0 and so no estimate. The batch of 7000000000 with
    // a 3000000000 byte file finished in 7 seconds gives 1000000000. The last case gives 2057613,
    // with 912 seconds left, shown as 15:12.
    struct Case {
        uint32_t position, file_size;
        uint64_t batch_bytes;
        int seconds;
        RateForm form;
    } cases[] = {
        {.position = 7, .file_size = 100, .batch_bytes = 100, .seconds = 1, .form = RATE_ZMODEM},
        {.position = UINT32_MAX,
         .file_size = UINT32_MAX,
         .batch_bytes = UINT32_MAX,
         .seconds = 1,
         .form = RATE_YMODEM},
        {.position = UINT32_MAX,
         .file_size = UINT32_MAX,
         .batch_bytes = UINT32_MAX,
         .seconds = 1,
         .form = RATE_ZMODEM},
        {.position = 1,
         .file_size = UINT32_MAX,
         .batch_bytes = UINT32_MAX,
         .seconds = 3599,
         .form = RATE_ZMODEM},
        {.position = 2147483648u,
         .file_size = 3000000000u,
         .batch_bytes = 3000000000u,
         .seconds = 2,
         .form = RATE_ZMODEM},
        {.position = 3000000000u,
         .file_size = 3000000000u,
         .batch_bytes = 7000000000u,
         .seconds = 7,
         .form = RATE_YMODEM},
        {.position = 123456789,
         .file_size = 2000000000,
         .batch_bytes = 2000000000,
         .seconds = 60,
         .form = RATE_ZMODEM},
    };
    for (const Case& c : cases) {
        draw_status_screen("Zmodem Transmit");
        // Written straight into the state, so that one file can stand in a batch larger than
        // itself.
        status_screen.file_size = c.file_size;
        status_screen.batch_bytes = c.batch_bytes;
        advance_seconds(c.seconds);
        refresh_clocks();
        show_position(c.position, c.form, c.form == RATE_ZMODEM);
        char text[64];
        std::snprintf(text, sizeof text, "%lu        ", static_cast<unsigned long>(c.position));
        EXPECT_EQ(at(STATUS_VALUE_COLUMN, 13, text), text);
        // The expected rate is worked out in 64 bits, because the batch total is a 64-bit value
        // and widens the whole sum.
        uint64_t rate = status_screen.rate;
        EXPECT_EQ(rate,
                  (c.batch_bytes - c.file_size + c.position) / static_cast<uint64_t>(c.seconds));
        // The Zmodem form is right-aligned in eight places. The Ymodem form starts at the left,
        // and its two trailing spaces check the cells behind it.
        std::snprintf(text, sizeof text, c.form == RATE_ZMODEM ? "%8lu cps" : "%lu cps  ",
                      static_cast<unsigned long>(rate));
        EXPECT_EQ(at(44, 8, text), text);
        if (c.form == RATE_ZMODEM && rate > 0) {
            // Signed 64-bit arithmetic keeps sizes above 2 GiB exact and lets the difference go
            // below zero, where it is held at 0.
            int64_t left = (int64_t(c.file_size) - c.position) / static_cast<int64_t>(rate);
            if (left < 0) left = 0;
            std::snprintf(text, sizeof text, "%2ld:%02ld:%02ld Est", long(left / 3600),
                          long(left % 3600 / 60), long(left % 60));
            blank_leading_zeros(text);
            EXPECT_EQ(at(44, 7, text), text);
        }
        // The next case starts on blank cells, so text left by this one cannot satisfy its checks,
        // and from the same start time.
        console_reset();
        fake_time = DosTime{12, 34, 56, 0};
    }
}

// 4096 bytes in 4 seconds make 1024. This form leaves the estimate cells on row 7 blank.
TEST_F(ScreenTest, YmodemRateFormHasNoEstimate) {
    run.direction_letter = 'R';
    draw_status_screen("Ymodem-G Receive");
    show_new_file("A.BIN", PANEL_PLAIN);
    show_file_size(20480);
    advance_seconds(4);
    refresh_clocks();
    show_position(4096, RATE_YMODEM, false);
    EXPECT_EQ(at(44, 8, "1024 cps  "), "1024 cps  ");
    EXPECT_EQ(screen_cells(7, 44, 58), std::string(15, ' '));
}

TEST_F(ScreenTest, TwentyFiveFilesInThePanel) {
    std::vector<std::string> paths;
    for (int i = 1; i <= 25; ++i)
        paths.push_back("F" + std::to_string(i) + ".DAT");
    list_files(paths);
    draw_status_screen("Zmodem Transmit");
    // 22 pre-listed, rows 3 to 24; row 25 empty.
    EXPECT_EQ(screen_cells(24, 61, 77), "22. F22.DAT      ");
    EXPECT_EQ(screen_cells(25, 61, 77), std::string(17, ' '));
    // File i lands on screen row 2 + i, over its entry listed beforehand. The marker moves with
    // it, and the one on the row above is blanked.
    for (int i = 1; i <= 22; ++i) {
        show_new_file(paths[static_cast<size_t>(i - 1)].c_str(), PANEL_MARKER);
        int row = 2 + i;
        EXPECT_EQ(console_cell(60, row), 0x10) << i;
        if (i > 1) {
            EXPECT_EQ(console_cell(60, row - 1), 0x20) << i;
        }
        // panel_y counts from the panel's first row, screen row 3, and points at the row for the
        // next file. After 22 files it is 23, which is screen row 25.
        EXPECT_EQ(status_screen.panel_y, i + 1);
    }
    EXPECT_EQ(screen_cells(3, 61, 77), " 1. F1.DAT       "); // nothing scrolled yet
    show_new_file("F23.DAT", PANEL_MARKER);
    // The 23rd goes on the last row, and its line end scrolls the panel up by one.
    EXPECT_EQ(screen_cells(3, 60, 77), "  2. F2.DAT       ");
    // The literal is split because a hex escape takes in every hex digit that follows, and
    // "\x1023" would be read as a single character.
    EXPECT_EQ(screen_cells(24, 60, 77), "\x10"
                                        "23. F23.DAT      ");
    EXPECT_EQ(screen_cells(25, 60, 77), std::string(18, ' '));
    // The scroll carried the 22nd file from row 24 to row 23, and its marker must be gone there
    // too.
    EXPECT_EQ(console_cell(60, 23), ' ');
    // The line end on the last row scrolls the panel instead of moving down, so the next file
    // again goes on row 25.
    EXPECT_EQ(status_screen.panel_y, 23);
    show_new_file("F24.DAT", PANEL_MARKER);
    show_new_file("F25.DAT", PANEL_MARKER);
    // Three files have scrolled the panel by now, so the fourth file is at the top.
    EXPECT_EQ(screen_cells(3, 60, 77), "  4. F4.DAT       ");
    EXPECT_EQ(screen_cells(23, 60, 77), " 24. F24.DAT      ");
    EXPECT_EQ(screen_cells(24, 60, 77), "\x10"
                                        "25. F25.DAT      ");
    // The heading, the rule and the main window stay where they were.
    EXPECT_EQ(at(61, 1, "   File List"), "   File List");
    EXPECT_EQ(screen_cells(2, 61, 76), std::string(16, '\xCD'));
    EXPECT_EQ(at(1, 10, "    Filename: F25.DAT "), "    Filename: F25.DAT ");
    EXPECT_EQ(status_screen.file_number, 25);
}

TEST_F(ScreenTest, LongHostNamesStayOnTheirRows) {
    std::string name = "a-rather-long-host-file-name-with-many-parts-and-more.tar.gz";
    list_files({name});
    draw_status_screen("Zmodem Transmit");
    // The 17 cells hold a four-character number, 12 characters of the name and a blank last cell.
    EXPECT_EQ(screen_cells(3, 61, 77), " 1. a-rather-lon ");
    show_new_file(name.c_str(), PANEL_MARKER);
    show_file_size(77);
    // The main window ends at column 58, which leaves 58 - 15 + 1 = 44 cells for the value. The
    // rest of the name is cut and must not run into the panel or the next row.
    EXPECT_EQ(screen_cells(10, 15, 58), name.substr(0, 44));
    EXPECT_EQ(at(1, 11, "    Filesize: 77 "), "    Filesize: 77 ");
    EXPECT_EQ(screen_cells(10, 59, 80), std::string(22, ' '));
    EXPECT_EQ(screen_cells(3, 60, 77), "\x10 1. a-rather-lon ");
    EXPECT_EQ(console_cell(60, 4), ' ');
    // A shorter name after it leaves nothing of the longer one.
    show_new_file("B.ZIP", PANEL_MARKER);
    EXPECT_EQ(screen_cells(10, 15, 58), "B.ZIP" + std::string(39, ' '));
    // Numbers of three digits still keep the line to one panel row.
    status_screen.file_number = 99;
    // The next file becomes number 100. Its prefix takes five cells instead of four, so only 11 of
    // the 12 letters fit, and panel_y still advances by one row.
    int before = status_screen.panel_y;
    show_new_file("CCCCCCCCCCCC", PANEL_PLAIN);
    EXPECT_EQ(status_screen.panel_y, before + 1);
    EXPECT_EQ(screen_cells(2 + before, 61, 77), "100. CCCCCCCCCCC ");
}

// The label takes 14 cells, so 44 of the 70 letters fit before column 58.
TEST_F(ScreenTest, CallerNameStopsAtTheMainWindowEdge) {
    std::memset(caller_name, 'N', 70);
    caller_name[70] = '\0';
    caller_known = true;
    draw_status_screen("Zmodem Receive");
    EXPECT_EQ(screen_cells(20, 1, 58), " Caller Name: " + std::string(44, 'N'));
    EXPECT_EQ(screen_cells(20, 59, 80), std::string(22, ' '));
}

// The second error text replaces the first on the same row while the count goes on to 2. A new
// file then clears the size, byte count, error, position and count rows, but the panel keeps the
// earlier entry.
TEST_F(ScreenTest, NewFileClearsTheOldValuesAndErrorsCount) {
    draw_status_screen("Zmodem Receive");
    show_new_file("A.ZIP", PANEL_PLAIN);
    show_file_size(999);
    show_position(500, RATE_ZMODEM, true);
    show_error_text("Time out");
    show_error_text("Bad header CRC");
    EXPECT_EQ(at(15, 15, "Bad header CRC "), "Bad header CRC ");
    EXPECT_EQ(at(15, 18, "2 "), "2 ");
    show_status_text("Done!");
    EXPECT_EQ(at(15, 13, "Done! "), "Done! ");
    show_new_file("B.ZIP", PANEL_PLAIN);
    for (int row : {11, 13, 15, 16, 18})
        EXPECT_EQ(screen_cells(row, 15, 58), std::string(44, ' ')) << row;
    EXPECT_EQ(screen_cells(3, 61, 77), " 1. A.ZIP        ");
    EXPECT_EQ(screen_cells(4, 61, 77), " 2. B.ZIP        ");
}

// Zeros and colons are blanked from the left up to the first nonzero digit, but never past the
// colon before the seconds, so " 0:00:00" becomes "     :00". The length stays the same, which
// keeps the columns aligned, and text after the time is untouched.
TEST(BlankLeadingZeros, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{" 0:05:07", "    5:07"},        {" 0:00:07", "     :07"},
                 {" 0:12:00", "   12:00"},        {" 1:00:00", " 1:00:00"},
                 {"10:00:00", "10:00:00"},        {" 0:10:07", "   10:07"},
                 {" 0:00:00 Est", "     :00 Est"}};
    for (const auto& c : cases) {
        char text[16];
        // The function edits the text in place, so each literal is copied to a writable buffer
        // first.
        std::strcpy(text, c.in);
        blank_leading_zeros(text);
        EXPECT_STREQ(text, c.out) << c.in;
    }
}

} // namespace
