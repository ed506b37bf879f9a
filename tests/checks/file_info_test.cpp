/*
 * Checks the text that carries a file's name, size, time stamp and optional batch counters:
 * building it from a DOS find record, parsing it back, and the rule that makes a received name
 * usable. The text is the name, a NUL, then fields parted by spaces, with the size in decimal and
 * the time in octal seconds. Building reads the batch counters of the given port and parsing
 * writes them, so they are state shared between tests, which the fixture clears. The name rule is
 * checked on its own and again through the parser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "checks/batch_counters.h"
#include "checks/file_info.h"

namespace {

// The port used by default; 3 and 5 appear where counters must be kept apart by port.
constexpr uint8_t PORT = 2;

// Texts with their NUL bytes written as '|'.
std::string T(const char* text) {
    // A real NUL would end the const char* at this construction, and \0 in front of a digit would
    // be read as a longer octal escape, hence the '|'. No sample text can therefore hold a real
    // '|'.
    std::string s(text);
    for (char& c : s)
        if (c == '|') c = '\0';
    return s;
}

// The record starts zeroed, so size_high is 0, and the name, copied to at most one less than its
// field, keeps a terminating NUL.
DosFindRecord found(const char* name, uint32_t size, uint16_t date, uint16_t time) {
    DosFindRecord r{};
    r.attribute = DOS_ATTR_ARCHIVE;
    r.size = size;
    r.date = date;
    r.time = time;
    std::strncpy(r.name, name, sizeof r.name - 1);
    return r;
}

// Returns exactly the bytes the builder counted, NULs included, so a refused record shows as an
// empty string. The 'x' filling exposes a byte that was counted but not written.
std::string build(const DosFindRecord& r, uint8_t port = PORT) {
    char out[FILE_INFO_TEXT_MAX];
    std::memset(out, 'x', sizeof out);
    size_t n = file_info_build(port, r, out);
    return std::string(out, n);
}

// The 0x5A filling makes a field the parser forgets differ from the zero or empty name a test
// expects. The port's batch counters are changed too, and stay so after the return.
FileInfoRecord parse(const std::string& text, uint8_t port = PORT) {
    FileInfoRecord rec;
    std::memset(&rec, 0x5A, sizeof rec);
    file_info_parse(port, text.data(), text.size(), &rec);
    return rec;
}

// The batch counters live outside the test object and outlast a test, so ports 0 to 7 are cleared
// before each one. Otherwise counts left by one test would appear in the text built by the next.
class FileInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        for (uint8_t p = 0; p < 8; ++p) {
            set_batch_files_left(p, 0);
            set_batch_bytes_left(p, 0);
        }
    }
};

} // namespace

// The stamp is 15 June 1990 12:30, or 645453000 seconds, which is 4636152310 in octal. With both
// counters at 0 the text ends after the two zero fields.
TEST_F(FileInfo, BuildsTheReadmeExample) {
    std::string text = build(found("README.TXT", 1234, 0x14CF, 0x63C0));
    EXPECT_EQ(text, T("readme.txt|1234 4636152310 0 0|"));
}

TEST_F(FileInfo, HostNamesKeepTheirSpellingDosShapedOnesAreLowerCased) {
    const struct {
        const char* name;
        const char* sent;
    } cases[] = {
        {"README.TXT", "readme.txt"},
        {"FILE_1-2.ZIP", "file_1-2.zip"},
        {"ReadMe.txt", "ReadMe.txt"},
        {"photo of MAY.JPG", "photo of MAY.JPG"},
        {"X", "x"},
        {"123", "123"},
    };
    for (const auto& c : cases) {
        std::string text = build(found(c.name, 1, 0x0021, 0));
        // c_str() ends at the first NUL, which leaves the name without the fields after it.
        EXPECT_EQ(std::string(text.c_str()), c.sent) << c.name;
    }
}

// The stamp 0x0021 with time 0 is 315532800 seconds, 2263523000 in octal. The counters follow the
// two zero fields, files first and then bytes.
TEST_F(FileInfo, BatchCountersOfThePortEndTheText) {
    set_batch_files_left(PORT, 3);
    set_batch_bytes_left(PORT, 50000);
    std::string text = build(found("A.ZIP", 10, 0x0021, 0));
    EXPECT_EQ(text, T("a.zip|10 2263523000 0 0 3 50000|"));
    // Another port's counters stay out of it.
    EXPECT_EQ(build(found("A.ZIP", 10, 0x0021, 0), 3), T("a.zip|10 2263523000 0 0|"));
    // Bytes left is never written without files left.
    set_batch_files_left(PORT, 0);
    EXPECT_EQ(build(found("A.ZIP", 10, 0x0021, 0)), T("a.zip|10 2263523000 0 0|"));
    // With no bytes left, the text stops after the files count instead of adding a 0.
    set_batch_files_left(PORT, 1);
    set_batch_bytes_left(PORT, 0);
    EXPECT_EQ(build(found("A.ZIP", 10, 0x0021, 0)), T("a.zip|10 2263523000 0 0 1|"));
}

TEST_F(FileInfo, RefusesWhatTheTextCannotCarry) {
    DosFindRecord big = found("BIG.ISO", 5, 0x0021, 0);
    // The high half counts units of 4 GiB, so this file has 4294967296 + 5 bytes, more than a
    // 32-bit size can say.
    big.size_high = 1;
    EXPECT_EQ(file_info_refusal(big), FILE_INFO_TOO_LARGE);
    EXPECT_EQ(build(big), "");
    EXPECT_NE(std::string(file_info_refusal_text(FILE_INFO_TOO_LARGE)), "");

    EXPECT_EQ(file_info_refusal(found("", 5, 0x0021, 0)), FILE_INFO_NAME_EMPTY);

    // The longest name fits with every field at its widest.
    std::string longest(FILE_INFO_NAME_MAX, 'n');
    // The date and time are 31 December 2107 23:59:58, past 32 bits of seconds, so the time stops
    // at UINT32_MAX and takes eleven octal digits. The size and bytes left take ten digits each,
    // the files left five.
    DosFindRecord wide = found(longest.c_str(), 0xFFFFFFFFu, 0xFF9F, 0xBF7D);
    set_batch_files_left(PORT, 0xFFFF);
    set_batch_bytes_left(PORT, 0xFFFFFFFFu);
    std::string text = build(wide);
    // back() on an empty string is undefined, so the test must stop here if the record was
    // refused.
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), FILE_INFO_TEXT_MAX);
    EXPECT_EQ(text.back(), '\0');
}

// Built for port 2 but parsed for port 5, whose counters start at 0, so the 7 and 123456 found
// there must have come through the text.
TEST_F(FileInfo, ParsesWhatItBuilds) {
    set_batch_files_left(PORT, 7);
    set_batch_bytes_left(PORT, 123456);
    std::string text = build(found("Report 2024.pdf", 987654, 0x14CF, 0x63C0));
    FileInfoRecord rec = parse(text, 5);
    EXPECT_STREQ(rec.base_name, "Report 2024.pdf");
    EXPECT_EQ(rec.size, 987654u);
    EXPECT_EQ(rec.dos_date, 0x14CF);
    EXPECT_EQ(rec.dos_time, 0x63C0);
    EXPECT_FALSE(rec.size_overflow);
    EXPECT_EQ(batch_files_left(5), 7);
    EXPECT_EQ(batch_bytes_left(5), 123456u);
}

TEST_F(FileInfo, ParsesShortOddAndHostileTexts) {
    // Members left out of a case expect 0. Without a time field the date stays 0, but a time that
    // reads as 0 gives 0x0021, since second 0 clamps to 1 January 1980. Digits end at the first
    // character outside the radix, so octal "18" is 1, and a number too large for its field stops
    // at the maximum: 70000 files become 0xFFFF.
    const struct {
        const char* what;
        std::string text;
        const char* name;
        uint32_t size = 0;
        uint16_t date = 0, time = 0;
        uint16_t files = 0;
        uint32_t bytes = 0;
    } cases[] = {
        {.what = "name only", .text = T("a.txt|"), .name = "a.txt"},
        {.what = "name without its NUL", .text = T("a.txt"), .name = "a.txt"},
        {.what = "size and time 0", .text = T("f|10 0"), .name = "f", .size = 10, .date = 0x0021},
        {.what = "counters",
         .text = T("f|1 0 0 0 3 50000|"),
         .name = "f",
         .size = 1,
         .date = 0x0021,
         .files = 3,
         .bytes = 50000},
        {.what = "two slashes", .text = T("a/b/c.txt|5"), .name = "c.txt", .size = 5},
        {.what = "ending in slash", .text = T("dir/|5"), .name = "", .size = 5},
        {.what = "digits end at a non-digit",
         .text = T("f|12x7 9"),
         .name = "f",
         .size = 12,
         .date = 0x0021},
        {.what = "octal stops at 8", .text = T("f|1 18"), .name = "f", .size = 1, .date = 0x0021},
        {.what = "NUL where a field begins", .text = T("f|5 |3"), .name = "f", .size = 5},
        {.what = "size beyond 32 bits",
         .text = T("f|99999999999 0"),
         .name = "f",
         .size = 0xFFFFFFFFu,
         .date = 0x0021},
        // 7 February 2106 06:28:14: 2100 has no 29 February.
        {.what = "time beyond 32 bits",
         .text = T("f|1 777777777777"),
         .name = "f",
         .size = 1,
         .date = 0xFC47,
         .time = 0x3387},
        {.what = "files left beyond 16 bits",
         .text = T("f|1 0 0 0 70000 5"),
         .name = "f",
         .size = 1,
         .date = 0x0021,
         .files = 0xFFFF,
         .bytes = 5},
        {.what = "empty", .text = std::string(), .name = ""},
        {.what = "one NUL", .text = T("|"), .name = ""},
    };
    for (const auto& c : cases) {
        // A text without counters must reset these to 0, or the numbers of an earlier batch would
        // carry over.
        set_batch_files_left(PORT, 99);
        set_batch_bytes_left(PORT, 99);
        FileInfoRecord rec = parse(c.text);
        EXPECT_STREQ(rec.base_name, c.name) << c.what;
        EXPECT_EQ(rec.size, c.size) << c.what;
        EXPECT_EQ(rec.dos_date, c.date) << c.what;
        EXPECT_EQ(rec.dos_time, c.time) << c.what;
        EXPECT_EQ(batch_files_left(PORT), c.files) << c.what;
        EXPECT_EQ(batch_bytes_left(PORT), c.bytes) << c.what;
    }
    // The clamped 0xFFFFFFFF could also be a real size; the flag tells the two apart.
    EXPECT_TRUE(parse(T("f|99999999999 0")).size_overflow);
}

TEST_F(FileInfo, ParseNeverReadsPastTheGivenLength) {
    // The text sits at the very end of its own allocation: any read past it trips the sanitizer,
    // and the digits after the cut must not count.
    std::string full("f\0"
                     "123 0",
                     7);
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        // Cut 0 still gets a one-byte block, but the length passed on stays 0.
        char* exact = new char[cut ? cut : 1];
        std::memcpy(exact, full.data(), cut);
        FileInfoRecord rec;
        file_info_parse(PORT, exact, cut, &rec);
        // The name and its NUL take two bytes, so the size starts with the third: cut 3 leaves
        // "1", cut 4 "12", and from cut 5 on the whole 123 is there.
        uint32_t expected = cut >= 5 ? 123u : cut == 4 ? 12u : cut == 3 ? 1u : 0u;
        EXPECT_EQ(rec.size, expected) << cut;
        delete[] exact;
    }
}

// What follows the last slash, backslash or colon is kept. It is refused, with an empty result, if
// it is empty, "." or "..", holds a control byte or DEL, or is too long: 255 bytes pass and 300 do
// not. Bytes from 0x80 up pass unchanged, while '*' and '?' become '_'. A null kept expects the
// name back as given.
TEST(FileInfoSafeName, HostileNamesAreRefused) {
    const struct {
        std::string name;
        bool usable;
        const char* kept;
    } cases[] = {
        {"../x", true, "x"},
        {"a/../../x", true, "x"},
        {"C:\\x", true, "x"},
        {"C:x", true, "x"},
        {"\\\\server\\share\\evil.exe", true, "evil.exe"},
        {"/etc/passwd", true, "passwd"},
        {"..", false, ""},
        {".", false, ""},
        {"a/..", false, ""},
        {"a\\.", false, ""},
        {"", false, ""},
        {"dir/", false, ""},
        {"C:", false, ""},
        {"bad\nname", false, ""},
        {"bad\x1b[2Jname", false, ""},
        {"tab\tname", false, ""},
        {"del\x7fname", false, ""},
        {T("nul|inside"), false, ""},
        {std::string(300, 'a'), false, ""},
        {std::string(255, 'a'), true, nullptr},
        {"...", true, "..."},
        {".profile", true, ".profile"},
        {"caf\xc3\xa9.txt", true, "caf\xc3\xa9.txt"},
        // Never stored as a pattern.
        {"*.*", true, "_._"},
        {"dir/a?b*.zip", true, "a_b_.zip"},
    };
    for (const auto& c : cases) {
        char out[FILE_INFO_NAME_MAX + 1];
        // With this filling, a refused name passes only if the function itself writes the NUL.
        std::memset(out, 'z', sizeof out);
        // Pointer and length are passed so that the case with a NUL inside arrives whole.
        bool usable = file_info_safe_name(c.name.data(), c.name.size(), out);
        EXPECT_EQ(usable, c.usable) << c.name;
        EXPECT_STREQ(out, c.kept ? c.kept : c.name.c_str()) << c.name;
    }
}

// A refused name leaves base_name empty but does not stop the parse: the size 5 behind it is still
// read.
TEST_F(FileInfo, ParseAppliesTheNameRule) {
    for (const char* hostile : {"../../etc/passwd", "..", "a/b/..", "x\r\n", "C:\\AUTOEXEC.BAT"}) {
        std::string text = std::string(hostile) + T("|5 0");
        FileInfoRecord rec = parse(text);
        EXPECT_EQ(std::strchr(rec.base_name, '/'), nullptr) << hostile;
        EXPECT_EQ(std::strchr(rec.base_name, '\\'), nullptr) << hostile;
        EXPECT_STRNE(rec.base_name, "..");
        EXPECT_STRNE(rec.base_name, ".");
        for (const char* p = rec.base_name; *p; ++p)
            EXPECT_GE(static_cast<unsigned char>(*p), 0x20u) << hostile;
        EXPECT_EQ(rec.size, 5u) << hostile;
    }
    // Parsing does not lower-case; the name comes out as sent, less its drive and backslash.
    EXPECT_STREQ(parse(T("C:\\AUTOEXEC.BAT|")).base_name, "AUTOEXEC.BAT");
    // 300 bytes: no name rather than a cut one.
    EXPECT_STREQ(parse(std::string(300, 'q') + T("|1")).base_name, "");
}
