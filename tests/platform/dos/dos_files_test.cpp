/*
 * Runs the DOS file calls on real files in a scratch directory and compares what they return, and
 * what they leave on disk, with what DOS programs expect. Most tests plant a file with the
 * fixture's write, work on it through DOS handles, and check it with read or a host call. Handle
 * calls report failure as a negated DOS error code, so a result below zero is never a handle. An
 * open handle also restricts later opens of the same file, so tests close each one before
 * expecting free access. Where a second process or a process-wide limit is needed, the test forks
 * a child and learns the outcome from a pipe or the exit status.
 */
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/receive_traps.h"
#include "dos_scratch.h"
#include "platform/host/clock.h"
#include "platform/machine/idle.h"

namespace {

using DosFiles = DosScratch;

// Sets TZ for the life of the object, so that stamps are seen to ignore the local zone.
struct LocalZone {
    explicit LocalZone(const char* tz) {
        const char* old = getenv("TZ");
        // An unset TZ and an empty one are different settings, so the destructor needs to know
        // which it was.
        had = old != nullptr;
        // The text is copied before setenv, which may invalidate the pointer getenv returned.
        if (had) saved = old;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new zone now.
        tzset();
    }
    // Runs on an early return from a failed ASSERT too, so the zone can't leak into later tests.
    ~LocalZone() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had;
    std::string saved;
};

} // namespace

TEST_F(DosFiles, CreateTruncatesWriteReadSeekClose) {
    write("f.bin", "old contents that are long");
    // The upper-case name reaches the existing "f.bin"; the old contents are longer than the new,
    // so a create that didn't truncate would leave a tail behind.
    int h = dos_create(path("F.BIN").c_str(), 0);
    ASSERT_GE(h, 5);
    EXPECT_EQ(dos_write(h, "abcdef", 6), 6);
    EXPECT_EQ(dos_seek(h, 2, DOS_SEEK_SET), 2);
    char buf[8] = {};
    // From offset 2 of 6 bytes only 4 remain, so a read of 8 comes back short, and the next one
    // returns 0 for end of file. The zeroed buffer ends the text for the string comparison.
    EXPECT_EQ(dos_read(h, buf, 8), 4);
    EXPECT_STREQ(buf, "cdef");
    EXPECT_EQ(dos_read(h, buf, 8), 0);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(read("f.bin"), "abcdef");
    // Nothing has been opened since the close, so the handle's number can't have been given to
    // another file.
    EXPECT_EQ(dos_close(h), -DOS_EBADF);
    EXPECT_EQ(dos_read(h, buf, 1), -DOS_EBADF);
    EXPECT_EQ(dos_write(h, buf, 1), -DOS_EBADF);
    EXPECT_EQ(dos_seek(h, 0, DOS_SEEK_SET), -DOS_EBADF);
    EXPECT_EQ(dos_read(3, buf, 1), -DOS_EBADF);
}

TEST_F(DosFiles, ErrorCodes) {
    write("there", "x");
    std::filesystem::create_directory(path("adir"));
    // The calls run while this table is initialised, from top to bottom, and the loop below only
    // compares their results. Each must therefore leave "there" and "adir" in place for the rows
    // after it.
    const struct {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"missing file", dos_open(path("missing").c_str(), DOS_OPEN_READ), -DOS_ENOFILE},
        {"missing directory", dos_open(path("nodir/x").c_str(), DOS_OPEN_READ), -DOS_ENOPATH},
        {"file used as directory", dos_open(path("there/x").c_str(), DOS_OPEN_READ), -DOS_ENOPATH},
        {"create in missing directory", dos_create(path("nodir/x").c_str(), 0), -DOS_ENOPATH},
        {"open a directory", dos_open(path("adir").c_str(), DOS_OPEN_READ), -DOS_EACCES},
        {"create over a directory", dos_create(path("adir").c_str(), 0), -DOS_EACCES},
        {"create of a directory name", dos_create(path("adir\\").c_str(), 0), -DOS_ENOPATH},
        {"create of a drive", dos_create("C:", 0), -DOS_ENOPATH},
        {"kind of a directory name", dos_entry_kind(path("adir/").c_str()), -DOS_ENOPATH},
        {"received create in a file", dos_create_received(path("there/x").c_str(), 0),
         -DOS_ENOPATH},
        {"access code 3", dos_open(path("there").c_str(), 0x03), -DOS_EINVACC},
        {"sharing code 50h", dos_open(path("there").c_str(), 0x50), -DOS_EINVACC},
        {"delete missing", dos_delete(path("missing").c_str()), -DOS_ENOFILE},
        {"delete in missing directory", dos_delete(path("nodir/x").c_str()), -DOS_ENOPATH},
        {"delete a directory", dos_delete(path("adir").c_str()), -DOS_EACCES},
        {"delete by pattern", dos_delete(path("th*").c_str()), -DOS_ENOFILE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    // Neither the refused opens nor the delete by pattern, whose "th*" would match this name, may
    // have removed it.
    EXPECT_TRUE(std::filesystem::exists(path("there")));
    EXPECT_EQ(dos_delete(path("THERE").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(path("there")));
}

TEST_F(DosFiles, FifoNeitherOpensNorHangs) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // On the host, opening a FIFO for reading normally blocks until a writer comes, so getting an
    // answer at all is part of the check.
    EXPECT_EQ(dos_open(path("fifo").c_str(), DOS_OPEN_READ), -DOS_EACCES);
    EXPECT_EQ(dos_open(path("fifo").c_str(), DOS_OPEN_WRITE), -DOS_EACCES);
    EXPECT_EQ(dos_create(path("fifo").c_str(), 0), -DOS_EACCES);
}

// A received name's entry is judged as it is, links not followed; the received-file open and
// create take only a plain file of its own (or none, for a create) and change nothing else. The
// ordinary open still follows a link, as sending a linked file needs.
TEST_F(DosFiles, ReceivedFilesAreOnlyPlainFilesOfTheirOwn) {
    const std::string rx = path("in");
    std::filesystem::create_directory(rx);
    ASSERT_TRUE(traps::plant_all(dir, rx));
    write("in/plain.txt", "plain");
    // Taken once everything is planted, so that a change made through any of the names below shows
    // up as a difference.
    traps::Tree before = traps::tree(dir);
    const struct {
        const char* name;
        int kind;
    } cases[] = {
        {"absent.txt", DOS_ENTRY_NONE}, {"plain.txt", DOS_ENTRY_FILE},
        {"PLAIN.TXT", DOS_ENTRY_FILE},  {"f.txt", DOS_ENTRY_OTHER},
        {"g.txt", DOS_ENTRY_OTHER},     {"LINK4.TXT", DOS_ENTRY_OTHER},
        {"d.txt", DOS_ENTRY_OTHER},     {"h.txt", DOS_ENTRY_OTHER},
        {"p.txt", DOS_ENTRY_OTHER},     {"sub.txt", DOS_ENTRY_OTHER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = rx + "/" + c.name;
        EXPECT_EQ(dos_entry_kind(p.c_str()), c.kind);
        int opened = dos_open_received(p.c_str(), DOS_OPEN_READWRITE);
        EXPECT_EQ(opened >= 0, c.kind == DOS_ENTRY_FILE) << opened;
        if (opened >= 0) dos_close(opened);
        // An absent name gives "file not found", while anything that exists but isn't a plain file
        // of its own gives "access denied".
        int expected = c.kind == DOS_ENTRY_NONE ? -DOS_ENOFILE : -DOS_EACCES;
        if (c.kind != DOS_ENTRY_FILE) {
            EXPECT_EQ(opened, expected);
        }
        // The create is tried only on the refused kinds: it would make the absent name and empty
        // the plain file, and the tree comparison below would fail.
        if (c.kind == DOS_ENTRY_OTHER) {
            EXPECT_EQ(dos_create_received(p.c_str(), 0), -DOS_EACCES);
        }
    }
    EXPECT_EQ(traps::tree(dir), before);
    // A missing directory counts as no entry, unlike a name ending in a slash, which ErrorCodes
    // expects to be a path error.
    EXPECT_EQ(dos_entry_kind(path("nodir/x").c_str()), DOS_ENTRY_NONE);

    // A create takes a new name and empties a plain file, both in the receive directory.
    for (const char* name : {"new.txt", "PLAIN.TXT"}) {
        // "PLAIN.TXT" must empty the existing "plain.txt", as the read of the lower-case name
        // below confirms.
        int h = dos_create_received((rx + "/" + name).c_str(), 0);
        ASSERT_GE(h, 5) << name;
        EXPECT_EQ(dos_write(h, "x", 1), 1);
        dos_close(h);
    }
    EXPECT_EQ(read("in/new.txt"), "x");
    EXPECT_EQ(read("in/plain.txt"), "x");

    // The received-file open refused this same name above; the ordinary open follows it to
    // "outside.txt".
    int h = dos_open((rx + "/f.txt").c_str(), DOS_OPEN_READ);
    ASSERT_GE(h, 5);
    char buf[64] = {};
    // One byte less than the buffer, so the zeroed last byte still ends the string.
    EXPECT_GT(dos_read(h, buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), read("outside.txt"));
    dos_close(h);
}

TEST_F(DosFiles, TooManyOpenFiles) {
    write("f", "x");
    std::vector<int> open_handles;
    int h;
    // The cap of 1000 ends the loop even if no limit is ever met; h then holds a valid handle and
    // the next check fails.
    while ((h = dos_open(path("f").c_str(), DOS_OPEN_READ)) >= 0 && open_handles.size() < 1000)
        open_handles.push_back(h);
    EXPECT_EQ(h, -DOS_EMFILE);
    EXPECT_GE(open_handles.size(), 15u);
    for (int x : open_handles)
        EXPECT_EQ(dos_close(x), 0);
    // Closing must give the places back, or this open would still be refused.
    h = dos_open(path("f").c_str(), DOS_OPEN_READ);
    EXPECT_GE(h, 0);
    dos_close(h);
}

TEST_F(DosFiles, SharingCodes) {
    write("f", "keep");
    const uint8_t R = DOS_OPEN_READ, W = DOS_OPEN_WRITE, RW = DOS_OPEN_READWRITE;
    // The second open succeeds only if neither side denies an access the other uses. A writer
    // followed by a reader that denies writing is refused, because the writer is already there; a
    // writer followed by a reader that denies reading passes, because the writer doesn't read. In
    // the compatibility rows the first open denies nothing itself, but its write access still
    // clashes with a deny-write.
    const struct {
        uint8_t first, second;
        bool second_opens;
    } cases[] = {
        {R | DOS_SHARE_DENY_NONE, R | DOS_SHARE_DENY_NONE, true},
        {R | DOS_SHARE_DENY_NONE, RW | DOS_SHARE_DENY_NONE, true},
        {R | DOS_SHARE_DENY_ALL, R | DOS_SHARE_DENY_NONE, false},
        {R | DOS_SHARE_DENY_NONE, R | DOS_SHARE_DENY_ALL, false},
        {R | DOS_SHARE_DENY_WRITE, R | DOS_SHARE_DENY_NONE, true},
        {R | DOS_SHARE_DENY_WRITE, W | DOS_SHARE_DENY_NONE, false},
        {W | DOS_SHARE_DENY_NONE, R | DOS_SHARE_DENY_WRITE, false},
        {W | DOS_SHARE_DENY_NONE, R | DOS_SHARE_DENY_READ, true},
        {W | DOS_SHARE_DENY_READ, W | DOS_SHARE_DENY_NONE, true},
        {W | DOS_SHARE_DENY_READ, R | DOS_SHARE_DENY_NONE, false},
        {RW | DOS_SHARE_COMPAT, R | DOS_SHARE_DENY_NONE, true},
        {RW | DOS_SHARE_COMPAT, R | DOS_SHARE_DENY_WRITE, false},
    };
    for (const auto& c : cases) {
        int a = dos_open(path("f").c_str(), c.first);
        ASSERT_GE(a, 0);
        int b = dos_open(path("f").c_str(), c.second);
        EXPECT_EQ(b >= 0, c.second_opens) << std::hex << int(c.first) << " " << int(c.second);
        if (b >= 0)
            dos_close(b);
        else
            EXPECT_EQ(b, -DOS_EACCES);
        // The first handle has to go before the second open is repeated, which shows that its
        // sharing mode was the only obstacle.
        dos_close(a);
        // Once the first is closed nothing stands in the way.
        b = dos_open(path("f").c_str(), c.second);
        EXPECT_GE(b, 0);
        dos_close(b);
    }
    // A refused create leaves the file as it was.
    int a = dos_open(path("f").c_str(), R | DOS_SHARE_DENY_WRITE);
    // A create needs write access, which the open handle denies; the refusal must come before the
    // truncation, or "keep" would be lost.
    EXPECT_EQ(dos_create(path("f").c_str(), 0), -DOS_EACCES);
    EXPECT_EQ(read("f"), "keep");
    dos_close(a);
}

TEST_F(DosFiles, SharingHoldsAcrossProcesses) {
    write("held", "x");
    // One pipe lets the child say that it holds the file, the other lets the parent tell it to
    // stop.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int h = dos_open(path("held").c_str(), DOS_OPEN_READ | DOS_SHARE_DENY_ALL);
        // The result travels as a byte, since a failed EXPECT in the child wouldn't reach the
        // parent's test run.
        char c = h >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1); // ends when the parent writes or goes away
        // Leaves without a dos_close, so the file is released by the end of the process; _exit
        // also skips the exit handlers inherited from the test program.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has tried its open, so the parent's open below can't come too early.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(dos_open(path("held").c_str(), DOS_OPEN_READ | DOS_SHARE_DENY_NONE), -DOS_EACCES);
    ASSERT_EQ(::write(release[1], "g", 1), 1);
    int status = 0;
    // The child must be gone before the file is opened again, as its hold lasts until it exits.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    int h = dos_open(path("held").c_str(), DOS_OPEN_READ | DOS_SHARE_DENY_NONE);
    EXPECT_GE(h, 0);
    dos_close(h);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
}

TEST_F(DosFiles, FullDiskGivesAShortCount) {
    // A file-size limit stands in for a full disk; in a child so that the limit dies with it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal would kill the child at the limit; when it is ignored, the write
        // returns and the DOS call can report a count.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        int h = dos_create(path("full").c_str(), 0);
        std::string data(4000, 'd');
        // Of 4000 bytes 1000 fit, and the next write gets 0: a full disk shows as a short count,
        // not as an error code.
        int32_t first = dos_write(h, data.data(), 4000);
        int32_t second = dos_write(h, data.data(), 10);
        // The exit status carries the verdict to the parent, which checks it after the wait.
        _exit(first == 1000 && second == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::filesystem::file_size(path("full")), 1000u);
}

TEST_F(DosFiles, StampsAreUtcAndRoundTripThroughFindFirst) {
    // New York is hours away from UTC, so a conversion through local time would miss the host
    // times below.
    LocalZone zone("America/New_York");
    // The date word holds the year since 1980 in its top 7 bits, then 4 bits of month and 5 of
    // day; the time word holds hour, minute and half the seconds. 0x14CF is 10, 6, 15, or 15 June
    // 1990, and 0x63C0 is 12:30:00. Seconds are even for that reason, and 1980 + 127 = 2107 is the
    // last year.
    const struct {
        uint16_t date, time;
        time_t host;
    } cases[] = {
        {0x14CF, 0x63C0, 645453000},  // 15 June 1990 12:30:00
        {0x0021, 0x0000, 315532800},  // 1 January 1980
        {0x2861, 0xBF7D, 951955198},  // 1 March 2000 23:59:58
        {0xEF9F, 0xBF7D, 4102444798}, // 31 December 2099 23:59:58
        {0xF061, 0x0000, 4107542400}, // 1 March 2100, the day after 28 February
        {0xFF9F, 0xBF7D, 4354819198}, // 31 December 2107 23:59:58, the last word
    };
    for (const auto& c : cases) {
        int h = dos_create(path("stamped").c_str(), 0);
        ASSERT_GE(h, 0);
        dos_write(h, "abc", 3);
        // The call takes the time before the date, the reverse of the table's order.
        EXPECT_EQ(dos_set_file_time(h, c.time, c.date), 0);
        uint16_t t = 0, d = 0;
        EXPECT_EQ(dos_get_file_time(h, &t, &d), 0);
        EXPECT_EQ(d, c.date);
        EXPECT_EQ(t, c.time);
        dos_close(h);
        struct stat st;
        // Looked at after the close, so the stamp must outlast the closing of a handle that has
        // written data.
        ASSERT_EQ(stat(path("stamped").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, c.host) << std::hex << c.date;
        DosFindRecord dta;
        // The find writes its result into the registered record, so each round registers its own
        // before searching.
        dos_set_dta(&dta);
        ASSERT_EQ(dos_find_first(path("STAMPED").c_str(), 0), 0);
        EXPECT_EQ(dta.date, c.date);
        EXPECT_EQ(dta.time, c.time);
        EXPECT_EQ(dta.size, 3u);
    }
    // Host times outside what the words hold read as the first or the last DOS moment.
    const struct {
        time_t host;
        uint16_t date, time;
    } outside[] = {
        {86400 * 365, 0x0021, 0x0000},
        {-86400, 0x0021, 0x0000},
        {7258118400, 0xFF9F, 0xBF7D}, // 2200
    };
    // The first two are 1 January 1971 and 31 December 1969, both before 1980, and the last lies
    // past 2107.
    for (const auto& c : outside) {
        // The first entry is the access time, left alone by UTIME_OMIT; only the modification time
        // changes.
        struct timespec times[2] = {{0, UTIME_OMIT}, {c.host, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path("stamped").c_str(), times, 0), 0);
        DosFindRecord dta;
        dos_set_dta(&dta);
        ASSERT_EQ(dos_find_first(path("stamped").c_str(), 0), 0);
        EXPECT_EQ(dta.date, c.date) << c.host;
        EXPECT_EQ(dta.time, c.time) << c.host;
    }
    // A word with day 0 stamps the file with the 1st of its month, and the word with no date at
    // all 1 January 1980, never the day before.
    for (uint16_t date : {uint16_t{0x0000}, uint16_t{0x1460}}) { // 1990-03-00
        int h = dos_open(path("stamped").c_str(), DOS_OPEN_READWRITE);
        ASSERT_GE(h, 0);
        EXPECT_EQ(dos_set_file_time(h, 0, date), 0);
        dos_close(h);
        struct stat st;
        ASSERT_EQ(stat(path("stamped").c_str(), &st), 0);
        // 636249600 is 1 March 1990 at midnight UTC; counting day 0 as the day before the 1st
        // would give 28 February.
        EXPECT_EQ(st.st_mtime, date == 0 ? 315532800 : 636249600) << std::hex << date;
    }
}

TEST_F(DosFiles, TextStreamReadsAsDosTextMode) {
    // The text is joined from two strings because the "a" of "after" would otherwise be read as
    // part of the hex escape. The 0x1A byte ends the file in text mode, so "after" must never
    // appear.
    write("t.txt", std::string("one\r\ntwo\rX\nthree\n\n") + "last\x1a" + "after\n");
    DosTextStream* s = dos_text_open(path("T.TXT").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos_text_error(), 0);
    std::vector<std::string> lines;
    char buf[64];
    while (dos_text_gets(buf, sizeof buf, s))
        lines.emplace_back(buf);
    // CR LF becomes a single newline, a CR not followed by LF stays, and the last line has no
    // newline because the end mark cut it off.
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\rX\n", "three\n", "\n", "last"}));
    // The end holds once reached: reading on doesn't go past the mark.
    EXPECT_EQ(dos_text_getc(s), -1);
    dos_text_close(s);

    // A small buffer takes a long line in pieces, fgets-fashion.
    write("long.txt", "abcde\nz");
    int h = dos_open(path("long.txt").c_str(), DOS_OPEN_READ);
    ASSERT_GE(h, 0);
    s = dos_text_fdopen(h);
    lines.clear();
    // The size counts the closing NUL, so 3 gives two characters at a time: "ab", "cd", then "e"
    // with its newline, which ends that piece.
    while (dos_text_gets(buf, 3, s))
        lines.emplace_back(buf);
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd", "e\n", "z"}));
    dos_text_close(s);
    EXPECT_EQ(dos_close(h), -DOS_EBADF); // the stream owned the handle

    EXPECT_EQ(dos_text_open(path("absent").c_str()), nullptr);
    // The text stream calls report the error code as a positive number, apart from the null
    // result.
    EXPECT_EQ(dos_text_error(), DOS_ENOFILE);
}

TEST_F(DosFiles, CurrentDirectoryInDosForm) {
    // The current directory belongs to the whole process, so it is put back at the end for the
    // tests that follow.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    char buf[4096];
    int n = dos_current_dir(buf, sizeof buf);
    std::string expected = "C:" + dir;
    for (char& c : expected)
        if (c == '/') c = '\\';
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    // A buffer of exactly the path's length is one byte too small, and the call must fail rather
    // than cut the path.
    EXPECT_LT(dos_current_dir(buf, expected.size()), 0); // no room for the NUL

    // Relative paths are taken from the current directory.
    write("rel.txt", "r");
    EXPECT_EQ(dos_file_exists_exact("REL.TXT"), 1);
    // A drive letter without a backslash after it still names a path relative to the current
    // directory.
    EXPECT_EQ(dos_file_exists_exact("C:REL.TXT"), 1);
    EXPECT_EQ(dos_file_exists_exact((expected + "\\rel.txt").c_str()), 1);
    ASSERT_EQ(chdir(saved), 0);
}

TEST(DosSystem, SleepWaitsOneSecondEachOnTheClock) {
    // On the virtual clock, moved on by idling, the three seconds are measured without being
    // waited for in real time.
    clock_use_virtual(true);
    idle_virtual_advance(true);
    uint64_t start = clock_now_ns();
    dos_sleep_seconds(3);
    uint64_t slept = clock_now_ns() - start;
    EXPECT_GE(slept, 3000000000ull);
    // The upper limit allows 60 ms extra for each second, slightly more than one PC tick of about
    // 55 ms, so the sleep may end up to 180 ms late in all.
    EXPECT_LT(slept, 3000000000ull + 3 * 60000000ull); // within a few ticks
    clock_use_virtual(false);
}

TEST(DosSystem, VersionEnvironmentAndTime) {
    EXPECT_EQ(dos_version_major(), 5);
    EXPECT_EQ(dos_version_minor(), 0);
    setenv("KSZ_DOS_TEST", "value", 1);
    EXPECT_STREQ(dos_getenv("KSZ_DOS_TEST"), "value");
    unsetenv("KSZ_DOS_TEST");
    EXPECT_EQ(dos_getenv("KSZ_DOS_TEST"), nullptr);
    DosTime t = dos_get_time();
    DosDate d = dos_get_date();
    // The time and date come from the running system, so only their ranges can be checked;
    // weekdays run from 0 to 6.
    EXPECT_LT(t.hour, 24);
    EXPECT_LT(t.minute, 60);
    EXPECT_LT(t.hundredths, 100);
    EXPECT_GE(d.year, 2020);
    EXPECT_GE(d.month, 1);
    EXPECT_LE(d.month, 12);
    EXPECT_LT(d.weekday, 7);
    // Handle 0 is standard input, which this call refuses to write to.
    EXPECT_EQ(dos_write_handle(0, "x", 1), -DOS_EBADF);
}
