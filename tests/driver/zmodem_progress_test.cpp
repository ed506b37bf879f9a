// The ZMODEM progress callback on the status screen's cells, and the abort keys.
#include "driver/zmodem_progress.h"

#include <initializer_list>

#include "screen_fixture.h"

namespace {

// Feeds zmodem_progress the texts a transfer engine reports and checks what they do to the status
// screen, the exit code and the waiting keys. A line end announces that a file name may follow; a
// text starting with a carriage return and a number is a position; engine messages count as
// errors. The tests send such texts in the order of a transfer, since the meaning of one depends
// on those before it. The clock ticks between reports unless a test holds it, because position
// values are written at most once per tick.
class ProgressTest : public ScreenTest {
  protected:
    // The callback answers 1 to go on with the transfer and 0 to stop it.
    uint16_t report(const char* text) { return zmodem_progress(1, text, 1); }
    void reports(std::initializer_list<const char*> texts) {
        for (const char* t : texts)
            EXPECT_EQ(report(t), 1u) << t;
    }
    std::string whole_screen() {
        std::string s;
        for (int r = 1; r <= CONSOLE_ROWS; ++r)
            s += screen_row(r);
        return s;
    }
};

TEST_F(ProgressTest, ReceivingOneFile) {
    run.direction_letter = 'R';
    draw_status_screen("Zmodem Receive");
    // When receiving, the announcement comes in pieces: the line end, then the bare name, then a
    // tail that starts with the size.
    reports({"\r\n", "FILE.ZIP", "  12345 bytes  estimated 0.3 minutes\r\n\r\n"});
    EXPECT_EQ(at(15, 10, "FILE.ZIP "), "FILE.ZIP ");
    EXPECT_EQ(screen_cells(3, 61, 77), " 1. FILE.ZIP     ");
    EXPECT_EQ(at(15, 11, "12345 "), "12345 ");
    advance_seconds(2);
    // The number after the carriage return is the position; the "CRC-32" behind it is not shown.
    reports({"\r1024 ", "\r4096 CRC-32 "});
    EXPECT_EQ(at(15, 13, "4096 "), "4096 ");
    EXPECT_EQ(at(44, 8, "    2048 cps"), "    2048 cps");
    EXPECT_EQ(at(44, 7, "     :04 Est"), "     :04 Est"); // (12345 - 4096) / 2048 = 4
    EXPECT_EQ(at(31, 8, "     :02"), "     :02");
    reports({"\r\nEnding ZMODEM session..."});
    EXPECT_EQ(at(15, 13, "Ending Zmodem Session... "), "Ending Zmodem Session... ");
    reports({"Done\r\n"});
    // "Done" gets its exclamation mark and wipes the longer session text from the row.
    EXPECT_EQ(screen_cells(13, 15, 58), "Done!" + std::string(39, ' '));
    EXPECT_EQ(status_screen.error_count, 0);
    EXPECT_EQ(exit_code, 0);
}

TEST_F(ProgressTest, MixedCaseNamesAreFilesAndEngineTextsAreErrors) {
    run.direction_letter = 'R';
    draw_status_screen("Zmodem Receive");
    const char* engine[] = {"Bad data CRC\r\n",
                            "Time out\r\n",
                            "Got ZNAK\r\n",
                            "Lost carrier\r\n",
                            "Garbage count exceeded\r\n",
                            "I/O Error\r\n",
                            "Disk full\r\n",
                            "Bad header CRC\r\n",
                            "Got ERROR\r\n"};
    int file = 0;
    // "Makefile" has no dot and "Photo.jpg" is mixed case, so neither an extension nor capitals
    // can tell a name from a message.
    for (const char* name : {"Readme.txt", "Makefile", "Photo.jpg", "README.TXT"}) {
        ++file;
        reports({"\r\n"});
        int errors = 0;
        for (const char* e : engine) {
            reports({e});
            // The two characters cut off are the line end, which must not reach the screen.
            std::string shown(e, std::strlen(e) - 2);
            EXPECT_EQ(screen_cells(15, 15, 58), shown + std::string(44 - shown.size(), ' '));
            EXPECT_EQ(status_screen.error_count, ++errors);
            // An error does not use up the wait for a name: nine of them pass, and the name after
            // them still opens the file.
            EXPECT_EQ(status_screen.file_number, file - 1) << e << " taken as a file";
        }
        reports({name});
        EXPECT_EQ(status_screen.file_number, file);
        EXPECT_EQ(at(15, 10, std::string(name) + " "), std::string(name) + " ");
        EXPECT_EQ(screen_cells(2 + file, 61, 77).substr(0, 4 + std::strlen(name)),
                  " " + std::to_string(file) + ". " + name);
        // The file's own values start clean, errors too.
        EXPECT_EQ(screen_cells(15, 15, 58), std::string(44, ' '));
    }
}

TEST_F(ProgressTest, AnErrorWhileNoFileIsPendingIsShownWhole) {
    draw_status_screen("Zmodem Transmit");
    // The name uses up the wait, so the next text is an error even though it has no line end.
    reports({"\r\n", "A.ZIP  \r\n", "File skipped by receiver request"});
    EXPECT_EQ(at(15, 15, "File skipped by receiver request "), "File skipped by receiver request ");
    reports({"Too many errors\r\n"});
    EXPECT_EQ(screen_cells(15, 15, 58), "Too many errors" + std::string(29, ' '));
    EXPECT_EQ(status_screen.error_count, 2);
}

TEST_F(ProgressTest, SenderAnnouncementNameEndsAtItsTail) {
    list_files({"My File.txt", "a  b.txt", "EMPTY.DAT"});
    draw_status_screen("Zmodem Transmit");
    reports({"\r\n", "My File.txt  2048 bytes  estimated 0.2 minutes\r\n\r\n"});
    EXPECT_EQ(at(15, 10, "My File.txt "), "My File.txt ");
    EXPECT_EQ(at(15, 11, "2048 "), "2048 ");
    EXPECT_EQ(screen_cells(3, 60, 77), "\x10 1. My File.txt  ");
    // The double blank inside "a  b.txt" belongs to the name; the tail begins at the blanks before
    // the byte count.
    reports({"\r\n", "a  b.txt  10 bytes  estimated 0.0 minutes\r\n\r\n"});
    EXPECT_EQ(at(15, 10, "a  b.txt "), "a  b.txt ");
    EXPECT_EQ(at(15, 11, "10 "), "10 ");
    reports({"\r\n", "EMPTY.DAT  \r\n"});
    EXPECT_EQ(at(15, 10, "EMPTY.DAT "), "EMPTY.DAT ");
    EXPECT_EQ(at(15, 11, "0 "), "0 ");
    // 2048 + 10 + 0: a sender's line without a size counts as an empty file.
    EXPECT_EQ(status_screen.batch_bytes, 2058);
    EXPECT_EQ(console_cell(60, 5), 0x10);
    EXPECT_EQ(console_cell(60, 4), ' ');
}

TEST_F(ProgressTest, SkippedOfferTakesBackItsNumberAndLine) {
    run.direction_letter = 'R';
    draw_status_screen("Zmodem Receive");
    reports({"\r\n", "A.ZIP", "  100 bytes  estimated 0.1 minutes\r\n\r\n", "\r100 "});
    reports({"\r\n", "B.ZIP", " -> skipping"});
    EXPECT_EQ(status_screen.file_number, 1);
    EXPECT_EQ(status_screen.panel_y, 2);
    EXPECT_EQ(at(15, 15, "Skipping this file!   "), "Skipping this file!   ");
    reports({"\r\n", "C.ZIP"});
    EXPECT_EQ(screen_cells(4, 61, 77), " 2. C.ZIP        ");
    EXPECT_EQ(screen_cells(5, 61, 77), std::string(17, ' '));
    // A refusal after a disk error: the error text reads as a size of 0, then the skip.
    reports({"\r\n", "D.ZIP", " -> Disk error opening/creating file ", " -> skipping"});
    EXPECT_EQ(at(15, 11, "0 "), "0 ");
    EXPECT_EQ(status_screen.file_number, 2);
}

TEST_F(ProgressTest, PositionZeroChangesNothing) {
    run.direction_letter = 'R';
    draw_status_screen("Zmodem Receive");
    reports({"\r\n", "A.ZIP", "  5000\r\n", "\r1000 "});
    advance_seconds(3);
    reports({"\r1500 "});
    std::string before = whole_screen();
    // A copy of the record is kept because equal cells alone would not show a change in the stored
    // position or rate. The ticks run on here, so the once-per-tick rule is not what holds the
    // zeros back.
    StatusScreen kept = status_screen;
    reports({"\r0 ", "\r0 CRC-32 "});
    EXPECT_EQ(whole_screen(), before);
    EXPECT_EQ(status_screen.file_position, kept.file_position);
    EXPECT_EQ(status_screen.rate, kept.rate);
}

TEST_F(ProgressTest, TotalsAndBareCarriageReturnsShowNothing) {
    run.direction_letter = 'R';
    draw_status_screen("Zmodem Receive");
    std::string before = whole_screen();
    // The totals line arrives where a file name could stand; it must not be taken for one, and the
    // wait for a name goes on.
    reports({"\r\n", "Total:  3 files  300000 bytes  estimated 5.0 minutes\r\n\r\n", "\r ", "\r"});
    EXPECT_EQ(whole_screen(), before);
    EXPECT_EQ(status_screen.new_file_pending, 1);
}

TEST_F(ProgressTest, CancelStopsWithoutReadingAKey) {
    draw_status_screen("Zmodem Transmit");
    bios_store_key(' ');
    EXPECT_EQ(report("Cancelled by operator\r\n"), 0u);
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(screen_cells(13, 15, 58), "Cancelled by operator" + std::string(23, ' '));
    EXPECT_EQ(bios_key_waiting(), 1); // the space still waits
    // Cleared so that the second cancel has to set the code itself.
    exit_code = 0;
    EXPECT_EQ(report("Cancelled by remote\r\n"), 0u);
    EXPECT_EQ(exit_code, 1);
}

TEST_F(ProgressTest, AbortKeysOneKeyPerCall) {
    draw_status_screen("Zmodem Transmit");
    // The low byte of a key is its ASCII code and the high byte its scan code. Escape, Ctrl-X and
    // Ctrl-C abort by the low byte: 0003h has no scan code and still stops the run.
    for (uint16_t key : {uint16_t{0x011B}, uint16_t{0x2D18}, uint16_t{0x2E03}, uint16_t{0x0003}}) {
        exit_code = 0;
        bios_store_key(key);
        EXPECT_EQ(report("\r100 "), 0u) << key;
        EXPECT_EQ(exit_code, 1) << key;
    }
    exit_code = 0;
    bios_store_key(' ');
    bios_store_key(0x4800); // an arrow key: ASCII 0, no abort
    bios_store_key(0x011B);
    // Each report takes one key: first the blank, then the arrow, and the third finds Escape and
    // stops.
    EXPECT_EQ(report("\r100 "), 1u);
    EXPECT_EQ(report("\r100 "), 1u);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(report("\r100 "), 0u);
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(bios_key_waiting(), 0);
}

// Position reports within one clock tick write nothing after the first; a text that changes a
// row, or the next tick, brings the values up to date. With no terminal, nothing is written until
// a text or the end of the run asks for it.
TEST_F(ProgressTest, ValuesAtMostOncePerTickAndBeforeEveryText) {
    run.direction_letter = 'R';
    draw_status_screen("Zmodem Receive");
    reports({"\r\n", "A.ZIP", "  100000\r\n"});
    fake_ticks_held = true;
    reports({"\r500 "}); // the texts just wrote the values in this tick
    // The 500 is held back, so the cells are still blank.
    EXPECT_EQ(at(15, 13, "     "), "     ");
    ++fake_ticks;
    advance_seconds(1);
    reports({"\r1000 "});
    EXPECT_EQ(at(15, 13, "1000 "), "1000 ");
    EXPECT_EQ(at(44, 8, "    1000 cps"), "    1000 cps");
    advance_seconds(1);
    reports({"\r2000 ", "\r3000 CRC-32 ", "\r0 "});
    EXPECT_EQ(at(15, 13, "1000 "), "1000 ");
    EXPECT_EQ(at(31, 8, "     :01"), "     :01");
    // Positions that are held back do not reach the record either: 3000 was reported, but 1000 is
    // still stored.
    EXPECT_EQ(status_screen.file_position, 1000);
    ++fake_ticks;
    reports({"\r4000 "});
    EXPECT_EQ(at(15, 13, "4000 "), "4000 ");
    EXPECT_EQ(at(31, 8, "     :02"), "     :02");
    // 4000 bytes over the 2 seconds since the draw.
    EXPECT_EQ(at(44, 8, "    2000 cps"), "    2000 cps");
    reports({"\r5000 ", "Bad data CRC\r\n"});
    EXPECT_EQ(at(15, 13, "5000 "), "5000 "); // written before the error's row
    EXPECT_EQ(at(15, 16, "5000 "), "5000 ");
    EXPECT_EQ(status_screen.error_count, 1);

    fake_terminal = false;
    fake_ticks_held = false;
    // The ticks move again, so it is the absent terminal alone that keeps these positions off the
    // screen.
    reports({"\r6000 ", "\r7000 ", "\r8000 "});
    EXPECT_EQ(at(15, 13, "5000 "), "5000 ");
    reports({"\r9000 ", "\r\nEnding ZMODEM session..."});
    // The session text brings the last held position, 9000, into the record before its own words
    // take over the row.
    EXPECT_EQ(status_screen.file_position, 9000);
    EXPECT_EQ(at(15, 13, "Ending Zmodem Session... "), "Ending Zmodem Session... ");
    reports({"\r\n", "B.ZIP", "  500\r\n", "\r400 "});
    EXPECT_EQ(at(15, 13, "    "), "    ");
    status_values_now(); // the end of the run
    EXPECT_EQ(at(15, 13, "400 "), "400 ");
}

TEST_F(ProgressTest, OverlongTextsAreCut) {
    draw_status_screen("Zmodem Receive");
    std::string huge(5000, 'x');
    huge += "\r\n";
    reports({huge.c_str()});
    // 44 of the 5000 characters fit the row; the label checked next shows that none ran on to the
    // row below.
    EXPECT_EQ(screen_cells(15, 15, 58), std::string(44, 'x'));
    EXPECT_EQ(at(1, 16, "     At Byte:"), "     At Byte:");
    run.direction_letter = 'R';
    std::string name(300, 'n');
    // The name of 300 characters is cut at the same column, and the label under it stays whole.
    reports({"\r\n", name.c_str()});
    EXPECT_EQ(screen_cells(10, 15, 58), std::string(44, 'n'));
    EXPECT_EQ(at(1, 11, "    Filesize:"), "    Filesize:");
}

} // namespace
