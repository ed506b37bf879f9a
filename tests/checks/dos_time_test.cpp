/*
 * Checks the conversion between packed DOS date and time words and 32-bit Unix seconds in both
 * directions, and the routine that writes an unsigned number in a given radix. Fixed stamps are
 * converted to seconds and back, a random sweep and a day-by-day sweep confirm that the two
 * conversions undo each other to the even second, and damaged words exercise the clamping. The
 * helpers pack the test input and wrap the number routine. The tests share no state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "checks/dos_time.h"
#include "checks/number_text.h"

namespace {

// Nothing is range-checked, so a test can pack month 13 or day 0 on purpose. dos_date(1990, 6, 15)
// is 10 << 9 | 6 << 5 | 15, which is 0x14CF.
uint16_t dos_date(int year, int month, int day) {
    return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
// Seconds are held in units of two, so an odd one is lost: 59 packs as 29 and reads back as 58.
uint16_t dos_time(int hour, int minute, int second) {
    return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

std::string digits(uint32_t value, unsigned radix) {
    char out[40] = {};
    size_t length = 5; // the running length is added to, not replaced
    char* end = number_to_text(value, radix, out, &length);
    // The returned end and the amount added to the length must agree on the digit count.
    EXPECT_EQ(length - 5, static_cast<size_t>(end - out));
    return std::string(out, end);
}

} // namespace

TEST(DosTime, KnownStamps) {
    struct Case {
        uint16_t date, time;
        uint32_t seconds;
    };
    const Case cases[] = {
        {0x0021, 0x0000, 315532800u}, // 1 January 1980
        {0x2861, 0x0000, 951868800u}, // 1 March 2000
        {0x14CF, 0x63C0, 645453000u}, // 15 June 1990 12:30
        {dos_date(1984, 2, 29), dos_time(23, 59, 58), 446947198u},
        {dos_date(2099, 12, 31), dos_time(23, 59, 58), 4102444798u},
        // 2100 is not a leap year, as the host's calendar that stamps the files has it.
        {dos_date(2100, 2, 28), dos_time(0, 0, 0), 4107456000u},
        {dos_date(2100, 3, 1), dos_time(0, 0, 0), 4107542400u},
        {dos_date(2106, 2, 7), dos_time(6, 28, 14), 4294967294u}, // the last of 32 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dos_to_unix_time(c.date, c.time), c.seconds) << std::hex << c.date;
        // Every stamp in the table has an even second, so the way back must give exactly the same
        // two words.
        DosStamp back = unix_to_dos_time(c.seconds);
        EXPECT_EQ(back.date, c.date) << c.seconds;
        EXPECT_EQ(back.time, c.time) << c.seconds;
    }
}

// Seconds before 1980 have no DOS form and clamp to 1 January 1980; 315532801 lands there too,
// because its odd second is rounded down.
TEST(DosTime, EarlyAndOddSecondsFallToTheDosEpoch) {
    for (uint32_t s : {0u, 1u, 100000000u, 315532799u, 315532800u, 315532801u}) {
        DosStamp d = unix_to_dos_time(s);
        EXPECT_EQ(d.date, 0x0021) << s;
        EXPECT_EQ(d.time, 0) << s;
    }
}

TEST(DosTime, RoundTripOverTheWholeRangeRoundsDownToAnEvenSecond) {
    // The fixed seed gives the same sequence on every run, so a failing second can be reproduced.
    std::mt19937 rng(7);
    const uint32_t first = 315532800u, last = UINT32_MAX; // into 2106, past 2100's February
    for (int i = 0; i < 200000; ++i) {
        uint32_t s = first + static_cast<uint32_t>(rng() % (uint64_t(last - first) + 1));
        DosStamp d = unix_to_dos_time(s);
        ASSERT_EQ(dos_to_unix_time(d.date, d.time), s & ~1u) << s;
    }
    // Every day boundary of every year, both sides.
    for (uint32_t day = 0; first + uint64_t(day) * 86400u <= last; ++day) {
        // The loop condition multiplies in 64 bits, because a 32-bit sum would wrap and never
        // exceed last. Here 32 bits are enough, as the condition has just held.
        uint32_t s = first + day * 86400u;
        ASSERT_EQ(dos_to_unix_time(unix_to_dos_time(s).date, unix_to_dos_time(s).time), s);
        // The second before midnight is odd, 23:59:59, and comes back as 23:59:58, two below s.
        // Day 0 is left out: the second before it lies in 1979 and would clamp up to the epoch.
        if (day > 0) {
            ASSERT_EQ(dos_to_unix_time(unix_to_dos_time(s - 1).date, unix_to_dos_time(s - 1).time),
                      s - 2);
        }
    }
}

// Words no calendar holds read as the nearest date they can mean, inside what the words and the
// 32-bit count hold, and never outside a table.
TEST(DosTime, DamagedWordsAndTheEndsOfTheRange) {
    struct Case {
        const char* what;
        uint16_t date, time;
        uint32_t seconds;
    };
    const uint32_t jan_1980 = 315532800u;
    // Months are clamped to 1 to 12 and day 0 reads as day 1, while a day, hour or second that is
    // too large carries on: 31 February 1990 becomes 3 March, 172800 seconds after the value for 1
    // March. A result beyond 32 bits stops at UINT32_MAX.
    const Case cases[] = {
        {"no date at all", 0x0000, 0x0000, jan_1980},
        {"day 0 of January 1980", dos_date(1980, 1, 0), dos_time(12, 0, 0), jan_1980 + 43200u},
        {"day 0 of March 1990", dos_date(1990, 3, 0), 0, 636249600u},
        {"day 0 of March 2000", dos_date(2000, 3, 0), 0, 951868800u},
        {"month 0", dos_date(1990, 0, 5), 0, 631497600u},
        {"month 13", dos_date(1990, 13, 5), 0, 660355200u},
        {"month 15", dos_date(1990, 15, 5), 0, 660355200u},
        {"31 February carries into March", dos_date(1990, 2, 31), 0, 636422400u},
        {"hour 31 carries into the next day", dos_date(1990, 3, 1), dos_time(31, 0, 0),
         636249600u + 31u * 3600u},
        {"seconds field 31 is 62 seconds", 0x0021, 0x001F, jan_1980 + 62u},
        {"31 December 2107 is past 32 bits", dos_date(2107, 12, 31), dos_time(23, 59, 58),
         UINT32_MAX},
        {"the highest word", 0xFFFF, 0xFFFF, UINT32_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dos_to_unix_time(c.date, c.time), c.seconds) << c.what;
    // The last 32-bit second, odd, comes back as the even one before it.
    EXPECT_EQ(unix_to_dos_time(UINT32_MAX).date, dos_date(2106, 2, 7));
    EXPECT_EQ(unix_to_dos_time(UINT32_MAX).time, dos_time(6, 28, 14));
}

// Zero must still give one digit, and the largest value takes eleven digits in octal against ten
// in decimal.
TEST(NumberToText, EdgeValues) {
    struct Case {
        uint32_t value;
        unsigned radix;
        const char* text;
    };
    const Case cases[] = {
        {0, 10, "0"},
        {0, 8, "0"},
        {8, 8, "10"},
        {7, 8, "7"},
        {9, 10, "9"},
        {10, 10, "10"},
        {0xFFFFFFFFu, 10, "4294967295"},
        {0xFFFFFFFFu, 8, "37777777777"},
        {645453000u, 8, "4636152310"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(digits(c.value, c.radix), c.text) << c.value;
}
