// The console's cells: windows in their own coordinates, clipping, scrolling, clear to end of line.
#include <gtest/gtest.h>

#include <string>

#include "platform/dos/console.h"
#include "platform/dos/cp437.h"

namespace {

// The buffer has one character more than a row, and the string is built by length, so a NUL byte
// stored in a cell stays in the result instead of ending it.
std::string row(int r) {
    char text[CONSOLE_COLUMNS + 1];
    console_row_text(r, text);
    return std::string(text, CONSOLE_COLUMNS);
}

// Columns from..to (screen, 1-based) of a row.
std::string cells(int r, int from, int to) {
    // Both ends are included: columns 62 to 63 become offset 61 and length 2.
    return row(r).substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
}

class Console : public ::testing::Test {
  protected:
    // Tests start from a blank screen with the whole of it as window; some move the cursor to row
    // 10 or 25 without setting a window first.
    void SetUp() override { console_reset(); }
};

TEST_F(Console, WindowHasItsOwnCoordinates) {
    console_window(61, 3, 77, 25);
    EXPECT_EQ(console_wherex(), 1);
    EXPECT_EQ(console_wherey(), 1);
    // Window place (2, 4) is screen column 61 + 2 - 1 = 62 and row 3 + 4 - 1 = 6.
    console_gotoxy(2, 4);
    console_puts("ab");
    EXPECT_EQ(cells(6, 62, 63), "ab");
    EXPECT_EQ(console_wherex(), 4);
    EXPECT_EQ(console_wherey(), 4);
    // A place outside the window is ignored: the cursor stays.
    console_gotoxy(18, 1);
    // The window is 17 columns by 23 rows, so column 18 above and row 24 here are the first places
    // past its edges.
    console_gotoxy(1, 24);
    EXPECT_EQ(console_wherex(), 4);
    EXPECT_EQ(console_wherey(), 4);
}

TEST_F(Console, InvalidWindowsAreIgnored) {
    console_window(10, 5, 20, 6);
    // Each candidate breaks one rule: left below 1, right past 80, bottom past 25, left beyond
    // right, top beyond bottom. The valid window set before must survive them all.
    for (auto w : {ConsoleWindow{.left = 0, .top = 1, .right = 10, .bottom = 10},
                   ConsoleWindow{.left = 1, .top = 1, .right = 81, .bottom = 25},
                   ConsoleWindow{.left = 1, .top = 1, .right = 80, .bottom = 26},
                   ConsoleWindow{.left = 30, .top = 1, .right = 20, .bottom = 25},
                   ConsoleWindow{.left = 1, .top = 9, .right = 80, .bottom = 8}}) {
        console_window(w.left, w.top, w.right, w.bottom);
        ConsoleWindow now = console_current_window();
        EXPECT_EQ(now.left, 10);
        EXPECT_EQ(now.top, 5);
        EXPECT_EQ(now.right, 20);
        EXPECT_EQ(now.bottom, 6);
    }
}

TEST_F(Console, TextWrapsAtTheWindowEdgeAndNeverLeavesIt) {
    console_window(5, 2, 9, 3); // five columns, two rows
    console_puts("abcdefgh");
    // Reading columns 4 to 10 takes in one cell on each side of the window, which must stay blank.
    EXPECT_EQ(cells(2, 4, 10), " abcde ");
    EXPECT_EQ(cells(3, 4, 10), " fgh   ");
    EXPECT_EQ(console_wherex(), 4);
    EXPECT_EQ(console_wherey(), 2);
}

TEST_F(Console, LineFeedAtTheBottomScrollsOnlyTheWindow) {
    console_gotoxy(1, 1);
    console_puts(std::string(80, '#').c_str()); // row 1 outside the window
    console_window(1, 2, 80, 25);
    console_window(61, 3, 77, 25);
    // Each line is 2 + 2 + 12 = 16 characters in a window 17 wide, so only the line end moves the
    // cursor down, never a wrap.
    for (int i = 1; i <= 24; ++i)
        console_printf("%2d. %-12s\r\n", i, "FILE");
    // 24 lines, each with its line end, into 23 rows: lines 1 and 2 scrolled away, line 24 on
    // row 22, the cursor on the blank row 23.
    EXPECT_EQ(cells(3, 61, 77), " 3. FILE         ");
    EXPECT_EQ(cells(24, 61, 77), "24. FILE         ");
    EXPECT_EQ(cells(25, 61, 77), std::string(17, ' '));
    EXPECT_EQ(console_wherey(), 23);
    // Outside the window nothing moved.
    EXPECT_EQ(row(1), std::string(80, '#'));
    EXPECT_EQ(cells(3, 1, 60), std::string(60, ' '));
    EXPECT_EQ(cells(3, 78, 80), "   ");
}

TEST_F(Console, WritingTheLastCellOfTheWindowScrollsIt) {
    console_window(1, 1, 4, 2);
    // The eighth character fills the last cell and scrolls at once, without waiting for a ninth:
    // "efgh" moves up to row 1 and the cursor lands on a blank row 2.
    console_puts("abcdefgh");
    EXPECT_EQ(cells(1, 1, 4), "efgh");
    EXPECT_EQ(cells(2, 1, 4), "    ");
    EXPECT_EQ(console_wherey(), 2);
    EXPECT_EQ(console_wherex(), 1);
}

TEST_F(Console, ClreolStopsAtTheWindowEdge) {
    console_gotoxy(1, 10);
    // The 80 characters reach past the later window, so columns 59 to 80 show whether the clear
    // went too far.
    console_puts(std::string(80, 'x').c_str());
    console_window(1, 1, 58, 25);
    console_gotoxy(15, 10);
    console_clreol();
    EXPECT_EQ(cells(10, 1, 14), std::string(14, 'x'));
    EXPECT_EQ(cells(10, 15, 58), std::string(44, ' '));
    EXPECT_EQ(cells(10, 59, 80), std::string(22, 'x'));
    EXPECT_EQ(console_wherex(), 15); // the cursor stays
    EXPECT_EQ(console_wherey(), 10);
}

TEST_F(Console, ClrscrClearsTheWindowAndHomesTheCursor) {
    for (int r = 1; r <= 25; ++r) {
        console_gotoxy(1, r);
        // One short of the full width, because an 80th character on row 25 would scroll the
        // screen.
        console_puts(std::string(79, 'o').c_str());
    }
    console_window(10, 5, 12, 6);
    // The cursor is moved off the home position first, so that the clear is seen to bring it back.
    console_gotoxy(2, 2);
    console_clrscr();
    EXPECT_EQ(cells(5, 9, 13), "o   o");
    EXPECT_EQ(cells(6, 9, 13), "o   o");
    EXPECT_EQ(cells(7, 9, 13), "ooooo");
    EXPECT_EQ(console_wherex(), 1);
    EXPECT_EQ(console_wherey(), 1);
}

TEST_F(Console, ControlBytesActOrAreStoredAsGlyphs) {
    console_window(11, 1, 30, 5);
    console_gotoxy(5, 2);
    console_puts("ab\bc\a");
    // The backspace steps onto the "b", which "c" then overwrites; the bell leaves no glyph, so
    // the third cell is blank.
    EXPECT_EQ(cells(2, 15, 17), "ac ");
    console_puts("\r");
    EXPECT_EQ(console_wherex(), 1);
    console_puts("\b"); // not past the left edge
    EXPECT_EQ(console_wherex(), 1);
    console_puts("\n");
    EXPECT_EQ(console_wherey(), 3);
    EXPECT_EQ(console_wherex(), 1); // LF alone keeps the column
    const char odd[] = {'\x1b', '[', '2', 'J', '\t', '\x10', '\xcd', '\0', 'z'};
    // With the length given, the NUL is written like any other byte, and escape and tab fill one
    // cell each instead of acting.
    console_write(odd, sizeof odd);
    EXPECT_EQ(cells(3, 11, 19), std::string(odd, sizeof odd));
}

TEST_F(Console, PrintfOfAnyLengthAndOfNul) {
    std::string longer(700, 'q');
    console_window(1, 1, 80, 25);
    // 700 characters are 8 full rows of 80 and 60 more, so the text ends at column 60 of row 9.
    EXPECT_EQ(console_printf("%s", longer.c_str()), 700);
    EXPECT_EQ(row(9).substr(0, 60), std::string(60, 'q'));
    EXPECT_EQ(console_cell(61, 9), ' ');
    console_gotoxy(1, 20);
    // The NUL counts as a written character and takes a cell, which makes the result 3.
    EXPECT_EQ(console_printf("%c%c|", 'S', '\0'), 3);
    EXPECT_EQ(cells(20, 1, 3), std::string("S\0|", 3));
}

TEST(Cp437, GlyphsOfTheScreenAndOfControlBytes) {
    struct Case {
        uint8_t byte;
        const char* utf8;
    } cases[] = {{0xCD, "\u2550"}, {0x10, "\u25BA"}, {0x1B, "\u2190"}, {0x0D, "\u266A"},
                 {0x0A, "\u25D9"}, {0x00, " "},      {'A', "A"},       {0x7F, "\u2302"},
                 {0xE1, "\u00DF"}, {0xFF, "\u00A0"}, {0x9B, "\u00A2"}, {0xB3, "\u2502"}};
    for (const Case& c : cases) {
        char out[4];
        int n = cp437_to_utf8(c.byte, out);
        // The string is built from the returned byte count, so the test doesn't depend on a
        // terminating NUL in the buffer.
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.utf8) << int(c.byte);
    }
    // No byte is drawn as a control character of the terminal.
    for (int b = 0; b < 256; ++b) {
        uint16_t u = cp437_to_unicode(static_cast<uint8_t>(b));
        // This shuts out 0x00 to 0x1F, 0x7F and 0x80 to 0x9F; 0xA0, the glyph of byte 0xFF, is the
        // first code allowed again.
        EXPECT_TRUE(u >= 0x20 && u != 0x7F && !(u >= 0x80 && u < 0xA0)) << b;
    }
}

} // namespace
