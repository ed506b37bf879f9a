/*
 * Checks how a command line turns into the list of files to send, from plain names, patterns and
 * list files given with @, and how the option /N fetches the caller's name. The fixture works in a
 * scratch directory made current, so names, list files and KSUSER.BBS are real host files. Its
 * build() fills the global run, calls build_batch_list and copies the resulting file_list, while
 * errors are judged by the text left on the emulated console. List and caller's name are globals,
 * so cases that expect different names reset them in between. The last tests call the string
 * helpers directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/scratch_dir.h"
#include "driver/batch_list.h"
#include "driver/run.h"
#include "driver/status_screen.h"
#include "platform/dos/console.h"
#include "platform/dos/dos.h"
#include "platform/host/clock.h"
#include "platform/machine/idle.h"

namespace {

using Strings = std::vector<std::string>;

// A scratch directory made current, KSPATH unset, an empty console and a fresh list.
class BatchList : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        dir = scratch.path;
        saved_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        // The flag tells a variable set to nothing from one not set at all, so TearDown can put
        // back exactly what was there.
        if (const char* k = getenv("KSPATH")) saved_kspath = k, had_kspath = true;
        unsetenv("KSPATH");
        console_reset();
        batch_list_reset();
    }
    void TearDown() override {
        batch_list_reset();
        operator_stop_disarm(); // the list file's retries arm the operator's stop
        // One test switches to the virtual clock; the test with a forked holder needs real time,
        // whatever ran before it.
        clock_use_virtual(false);
        // The directory is left here because scratch, a member, removes it only after TearDown;
        // otherwise the process would stand in a deleted directory.
        std::filesystem::current_path(saved_cwd);
        if (had_kspath)
            setenv("KSPATH", saved_kspath.c_str(), 1);
        else
            unsetenv("KSPATH");
    }

    void write(const std::string& name, const std::string& bytes) {
        std::filesystem::path p(name);
        // Makes the parents of a name such as sub/deeper/no.dat. A bare name has no parent path,
        // and there is nothing to create for it.
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        std::ofstream(name, std::ios::binary) << bytes;
    }
    // Each file holds its own name as content. Where the content matters, as in L.LST, the test
    // writes the file again afterwards, which replaces it.
    void files(std::initializer_list<const char*> names) {
        for (const char* n : names)
            write(n, n);
    }

    // Runs build_batch_list over "ksz 1 38400 SZ" and the given arguments.
    Strings build(const Strings& args) {
        // The strings are kept in a member because run.argv still points into them after this
        // function returns.
        words = {"ksz", "1", "38400", "SZ"};
        words.insert(words.end(), args.begin(), args.end());
        pointers.clear();
        // Pointers are taken only once words is complete: growing the vector moves its strings,
        // and short ones carry their characters inside them.
        for (std::string& w : words)
            pointers.push_back(w.data());
        // A null pointer ends the array as in a real argv and is not counted: one argument gives
        // argc 5, with that argument at argv[4].
        pointers.push_back(nullptr);
        run.argc = static_cast<int>(words.size());
        run.argv = pointers.data();
        build_batch_list();
        // Copied into strings, so a result stays as it was whatever a later build does to
        // file_list.
        Strings list;
        for (int i = 0; i < file_list.count; ++i)
            list.emplace_back(file_list.paths[i]);
        return list;
    }

    // Rows are taken at full width and joined without a break, so a text that runs on into the
    // next row is still found by one search.
    std::string screen() {
        std::string all;
        for (int row = 1; row <= CONSOLE_ROWS; ++row) {
            char text[CONSOLE_COLUMNS + 1] = {};
            console_row_text(row, text);
            all += std::string(text, CONSOLE_COLUMNS);
        }
        return all;
    }
    // Counts the refusals on the screen at this moment. They add up over several builds until
    // console_reset, so one check after a loop covers all its cases.
    int messages() {
        std::string s = screen();
        int n = 0;
        for (size_t at = s.find("ERROR: cannot open "); at != std::string::npos;
             at = s.find("ERROR: cannot open ", at + 1))
            ++n;
        return n;
    }

    // The scratch directory in DOS form, e.g. C:\TMP\KSZ-BATCH-AB12CD.
    std::string dos_dir() {
        // Only the slashes are turned and the letters keep their case: /tmp/ksz-batch-Ab12cd gives
        // C:\tmp\ksz-batch-Ab12cd.
        std::string s = "C:" + dir;
        for (char& c : s)
            if (c == '/') c = '\\';
        return s;
    }

    ScratchDir scratch{"ksz-batch"};
    std::string dir;
    std::filesystem::path saved_cwd;
    std::string saved_kspath;
    bool had_kspath = false;
    Strings words;
    std::vector<char*> pointers;
};

} // namespace

TEST_F(BatchList, ListFileEndsAtItsEmptyLine) {
    // B.ZIP exists, so its absence from the result comes from the empty line and not from a
    // missing file. FILE2.ZIP shows that the command line goes on after the list file has ended.
    files({"FILE1.ZIP", "FILE2.ZIP", "A.ZIP", "B.ZIP"});
    write("LIST.TXT", "A.ZIP\r\n\r\nB.ZIP\r\n");
    EXPECT_EQ(build({"FILE1.ZIP", "@LIST.TXT", "FILE2.ZIP"}),
              (Strings{"FILE1.ZIP", "A.ZIP", "FILE2.ZIP"}));
    EXPECT_EQ(messages(), 0);
}

TEST_F(BatchList, ListFileShapes) {
    files({"A.ZIP", "B.ZIP", "c d.zip"});
    // The Ctrl-Z stands in a literal of its own because the A or B after it is a hex digit and
    // would be read as part of the escape.
    const struct {
        const char* what;
        std::string content;
        Strings list;
    } cases[] = {
        {"Ctrl-Z first",
         "\x1a"
         "A.ZIP\r\nB.ZIP\r\n",
         {}},
        {"Ctrl-Z later",
         "A.ZIP\r\n\x1a"
         "B.ZIP\r\n",
         {"A.ZIP"}},
        {"LF only, no final line end", "A.ZIP\nB.ZIP", {"A.ZIP", "B.ZIP"}},
        {"missing names left out silently",
         "NOPE.ZIP\r\nA.ZIP\r\nGONE\r\nB.ZIP\r\n",
         {"A.ZIP", "B.ZIP"}},
        {"spaces belong to the name", "c d.zip\r\n", {"c d.zip"}},
        {"empty file", "", {}},
        {"a lone CR ends the text of its line", "A.ZIP\rjunk\nB.ZIP\n", {"A.ZIP", "B.ZIP"}},
    };
    for (const auto& c : cases) {
        write("L.TXT", c.content);
        EXPECT_EQ(build({"@L.TXT"}), c.list) << c.what;
    }
    EXPECT_EQ(messages(), 0);
}

TEST_F(BatchList, NamesAreKeptAsTyped) {
    // No name is typed as it is on disk: files are found without regard to case, yet the list
    // keeps the typed spelling. The same file named twice stays in twice, and the directory is
    // dropped.
    files({"Mixed.Zip", "one.txt"});
    std::filesystem::create_directory("adir");
    EXPECT_EQ(build({"MIXED.ZIP", "adir", "mixed.zip", "ONE.TXT"}),
              (Strings{"MIXED.ZIP", "mixed.zip", "ONE.TXT"}));
}

// A pattern stands for the regular files it matches, each under the directory as typed, in name
// order; one that matches nothing is left out like a missing file.
TEST_F(BatchList, PatternsExpandToTheFilesTheyMatch) {
    files({"b.bin", "A.BIN", "c.Bin", "x.txt", "1.TXT", "22.TXT", "y.TXT", "sub/One.dat", "sub/two",
           "sub/deeper/no.dat", "L.LST"});
    std::filesystem::create_directory("d.bin"); // a directory never matches
    write("L.LST", "x.txt\r\nsub/*.DAT\r\n");
    // 22.TXT stays out because ? stands for one character, while *.* also takes "two", which has
    // no dot. Nothing is fetched from sub/deeper, and the separator comes back as typed, slash or
    // backslash.
    struct Case {
        Strings args;
        Strings list;
    } cases[] = {
        {{"*.bin"}, {"A.BIN", "b.bin", "c.Bin"}},  {{"?.TXT"}, {"1.TXT", "x.txt", "y.TXT"}},
        {{"sub/*.*"}, {"sub/One.dat", "sub/two"}}, {{"sub\\*.*"}, {"sub\\One.dat", "sub\\two"}},
        {{"@L.LST"}, {"x.txt", "sub/One.dat"}},    {{"*.none", "x.txt", "nodir/*.*"}, {"x.txt"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build(c.args), c.list) << c.args[0];
    EXPECT_EQ(messages(), 0);
}

// A name that holds * or ? on disk is that one file when named exactly; as a pattern it still
// matches the others too.
TEST_F(BatchList, ANameWithPatternCharactersIsSentWhenNamedExactly) {
    files({"a*b.txt", "axb.txt", "what?.txt", "whatx.txt"});
    // axb.txt would match a*b.txt as a pattern, so its absence shows that the exact name was tried
    // first.
    EXPECT_EQ(build({"a*b.txt", "what?.txt"}), (Strings{"a*b.txt", "what?.txt"}));
    EXPECT_EQ(build({"a*.txt"}), (Strings{"a*b.txt", "axb.txt"}));
}

TEST_F(BatchList, PatternsStopAtTheBatchLimit) {
    // Numbering from 1000 gives all names four digits, so name order is also number order.
    for (int i = 0; i < 150; ++i)
        write("f" + std::to_string(1000 + i) + ".dat", "x");
    // Both patterns match the same 150 files, 300 entries in all. The first fills places 0 to 149
    // and the second the remaining 50, so place 199 holds f1049.dat.
    Strings built = build({"*.dat", "*.DAT"});
    ASSERT_EQ(built.size(), static_cast<size_t>(MAX_BATCH_FILES));
    EXPECT_EQ(built[0], "f1000.dat");
    EXPECT_EQ(built[149], "f1149.dat");
    EXPECT_EQ(built[150], "f1000.dat");
    EXPECT_EQ(built[199], "f1049.dat");
}

TEST_F(BatchList, PathsOfAnyLengthAreNotCut) {
    std::string deep;
    for (int i = 0; i < 30; ++i)
        deep += "directory_level_" + std::to_string(i) + "/";
    std::string file = deep + "file.bin";
    // The thirty directory names come to 560 characters and file.bin adds 8, so even the relative
    // path has 568.
    ASSERT_GT(file.size(), 500u);
    write(file, "x");
    std::string absolute = dir + "/" + file;
    write("LIST.TXT", absolute + "\r\n" + file + "\r\n");
    // The one file is reached by absolute and relative path, each from the command line and from
    // the list file; no route may shorten it.
    EXPECT_EQ(build({absolute, "@LIST.TXT", file}), (Strings{absolute, absolute, file, file}));
}

TEST_F(BatchList, OverlongListLineIsRefusedAndSkipped) {
    files({"A.ZIP", "B.ZIP"});
    std::string overlong(LIST_LINE_SIZE, 'q');
    write("LIST.TXT", "A.ZIP\r\n" + overlong + "\r\nB.ZIP\r\n");
    // B.ZIP must still be read as a line of its own after the refused one, and no remainder of the
    // long line may turn up as a name.
    EXPECT_EQ(build({"@LIST.TXT"}), (Strings{"A.ZIP", "B.ZIP"}));
    // The text looked for next fills 80 columns: 19 characters of message, 57 of the line, three
    // dots and a blank.
    EXPECT_EQ(messages(), 1);
    // Named by its beginning, cut to fit its row.
    EXPECT_NE(screen().find("ERROR: cannot open " + std::string(57, 'q') + "... "),
              std::string::npos);
    // The longest line that fits is still taken.
    std::string longest(LIST_LINE_SIZE - 4, 'z');
    write("LIST.TXT", longest + "\r\nB.ZIP\r\n");
    // Clears the first half's message, so the count of 0 below speaks for the second build alone.
    // A refused line would print one; a name that is merely missing does not.
    console_reset();
    EXPECT_EQ(build({"@LIST.TXT"}), (Strings{"B.ZIP"})); // not a file, left out silently
    EXPECT_EQ(messages(), 0);
}

TEST_F(BatchList, OptionLetters) {
    files({"A.ZIP"});
    write("KSUSER.BBS", "12JOHN SMITH;rest\r\n");
    // After a dash only the first letter counts, so -Nonsense works like -N. After a slash the
    // argument must be exactly two characters long: /NX is taken for a path, and as no such file
    // exists it is left out.
    const struct {
        const char* option;
        bool reads_name;
    } cases[] = {
        {"/N", true},  {"/n", true},  {"-N", true}, {"-n", true}, {"-Nonsense", true},
        {"/X", false}, {"-X", false}, {"/", false}, {"-", false}, {"/NX", false},
    };
    for (const auto& c : cases) {
        // Without this, caller_known and the name could carry over from an earlier /N into a case
        // that must not read them.
        batch_list_reset();
        EXPECT_EQ(build({c.option, "A.ZIP"}), (Strings{"A.ZIP"})) << c.option;
        EXPECT_EQ(caller_known, c.reads_name) << c.option;
        EXPECT_STREQ(caller_name, c.reads_name ? "JOHN SMITH" : "") << c.option;
    }
    // A longer argument beginning with a slash is a host path.
    batch_list_reset();
    EXPECT_EQ(build({dir + "/A.ZIP", "/N"}), (Strings{dir + "/A.ZIP"}));
    EXPECT_TRUE(caller_known);
}

TEST_F(BatchList, CallerNameFromTheFirstLine) {
    // The first two characters are dropped, and the name ends at the first space or semicolon
    // after its first space. So JOHN;X SMITH;Y gives JOHN;X SMITH, and a single word keeps even
    // its trailing space.
    const struct {
        std::string line;
        const char* name;
    } cases[] = {
        {"12JOHN SMITH;555-1234;rest\r\nsecond line", "JOHN SMITH"},
        {"12JOHN SMITH 555-1234\r\n", "JOHN SMITH"},
        {"12JOHN;X SMITH;Y\r\n", "JOHN;X SMITH"},
        {"12MADONNA\r\n", "MADONNA"},
        {"12MADONNA \r\n", "MADONNA "},
        {"12\r\n", ""},
        {"1\r\n", ""},
        {"", ""},
        {"\r\n", ""},
        {"12" + std::string(100, 'L') + "\r\n", nullptr},
    };
    for (const auto& c : cases) {
        batch_list_reset();
        write("KSUSER.BBS", c.line);
        build({"/N"});
        // Known means that the file could be read, not that it held a name: an empty file counts
        // too.
        EXPECT_TRUE(caller_known) << c.line;
        if (c.name)
            EXPECT_STREQ(caller_name, c.name) << c.line;
        else
            EXPECT_EQ(std::string(caller_name), std::string(72, 'L')); // 74 read, 2 dropped
    }
}

TEST_F(BatchList, CallerFileDirectoryFromKspath) {
    std::filesystem::create_directory("Bbs");
    write("Bbs/KSUSER.BBS", "12BOARD DIR;\r\n");
    write("KSUSER.BBS", "12CURRENT DIR;\r\n");
    // The two caller files hold different names, so the name tells which directory was used. The
    // DOS forms say BBS while the disk has Bbs, so they need a search without regard to case.
    const struct {
        const char* what;
        std::string kspath; // empty: unset
        const char* name;
    } cases[] = {
        {"unset", "", "CURRENT DIR"},
        {"DOS form with backslash", dos_dir() + "\\BBS\\", "BOARD DIR"},
        {"DOS form without backslash", dos_dir() + "\\BBS", "BOARD DIR"},
        {"host form", dir + "/Bbs", "BOARD DIR"},
        {"host form with slash", dir + "/Bbs/", "BOARD DIR"},
    };
    for (const auto& c : cases) {
        batch_list_reset();
        if (c.kspath.empty())
            unsetenv("KSPATH");
        else
            setenv("KSPATH", c.kspath.c_str(), 1);
        build({"-N"});
        EXPECT_TRUE(caller_known) << c.what;
        EXPECT_STREQ(caller_name, c.name) << c.what;
    }
    EXPECT_EQ(messages(), 0);
    // A sibling spelled in other letter cases is not taken for the board's directory, from
    // KSPATH or from the current directory.
    std::filesystem::create_directory("BBS");
    // Now two directories differ only in letter case, and the exact spelling has to win over the
    // other match.
    write("BBS/KSUSER.BBS", "12WRONG BOARD;\r\n");
    setenv("KSPATH", (dir + "/Bbs").c_str(), 1);
    batch_list_reset();
    build({"/N"});
    EXPECT_STREQ(caller_name, "BOARD DIR");
    unsetenv("KSPATH");
    std::filesystem::current_path(dir + "/Bbs");
    batch_list_reset();
    build({"/N"});
    EXPECT_STREQ(caller_name, "BOARD DIR");
}

TEST_F(BatchList, MissingCallerFileIsSilent) {
    build({"/N"});
    EXPECT_FALSE(caller_known);
    EXPECT_STREQ(caller_name, "");
    build({"@NOLIST.TXT"});
    EXPECT_EQ(messages(), 0);
    // A missing directory is not a missing file: that one is reported.
    setenv("KSPATH", (dir + "/nowhere").c_str(), 1);
    build({"/N"});
    EXPECT_FALSE(caller_known);
    EXPECT_EQ(messages(), 1);
}

TEST_F(BatchList, TwoHundredEntriesAtMost) {
    Strings args;
    for (int i = 0; i < 150; ++i) {
        std::string name = "F" + std::to_string(i);
        write(name, "x");
        args.push_back(name);
    }
    std::string list;
    for (int i = 0; i < 100; ++i) {
        std::string name = "L" + std::to_string(i);
        write(name, "x");
        list += name + "\r\n";
    }
    write("LIST.TXT", list);
    write("KSUSER.BBS", "12LATE CALLER\r\n");
    args.push_back("@LIST.TXT");
    args.push_back("F0");
    args.push_back("/N"); // after the list is full: not looked at
    // The arguments fill places 0 to 149 and the list file's first 50 names, L0 to L49, the rest.
    // KSUSER.BBS does exist, so an unknown caller proves that /N was not reached.
    Strings built = build(args);
    ASSERT_EQ(built.size(), 200u);
    EXPECT_EQ(built[149], "F149");
    EXPECT_EQ(built[150], "L0");
    EXPECT_EQ(built[199], "L49");
    EXPECT_FALSE(caller_known);
    // Building again starts over.
    EXPECT_EQ(build({"F1"}), Strings{"F1"});
}

TEST_F(BatchList, AccessDeniedIsTriedThirtyTimesASecondApart) {
    // Root can open anything, so the refusal comes from a holder that denies all sharing.
    write("KSUSER.BBS", "12HELD NAME\r\n");
    write("LIST.TXT", "KSUSER.BBS\r\n");
    // With virtual time moved by idle calls, the thirty seconds of retries pass without a real
    // wait.
    clock_use_virtual(true);
    idle_virtual_advance(true);
    // One second's sleep as the tick-driven clock gives it.
    uint64_t before = clock_now_ns();
    // The sleep is measured because ticks may stretch it beyond a second. Thirty such sleeps must
    // then match within half of one, so 29 or 31 would fail.
    dos_sleep_seconds(1);
    const double second = static_cast<double>(clock_now_ns() - before);
    ASSERT_GE(second, 1e9);
    for (const char* arg : {"/N", "@LIST.TXT"}) {
        const char* held = arg[0] == '/' ? "KSUSER.BBS" : "LIST.TXT";
        int holder = dos_open(held, DOS_OPEN_READ | DOS_SHARE_DENY_ALL);
        ASSERT_GE(holder, 0);
        console_reset();
        batch_list_reset();
        // The screen as the idle call finds it while the wait goes on.
        static std::string seen_waiting;
        // The string is static because the callback captures nothing and can reach only such
        // objects; it therefore still holds the previous round's text.
        seen_waiting.clear();
        int watcher = 0;
        // The watcher only looks at row 1 and keeps the first text it sees. The address of the
        // local variable identifies it, so it must be unregistered before that variable goes out
        // of scope.
        idle_register(IdleDevice{[](void*) {
                                     char text[CONSOLE_COLUMNS + 1] = {};
                                     console_row_text(1, text);
                                     if (seen_waiting.empty()) seen_waiting = text;
                                     return false;
                                 },
                                 [](void*, int*, short*, int) { return 0; }, &watcher});
        uint64_t start = clock_now_ns();
        EXPECT_EQ(build({arg}), Strings{});
        idle_unregister(&watcher);
        double waited = static_cast<double>(clock_now_ns() - start);
        EXPECT_NEAR(waited, 30 * second, second / 2) << arg;
        EXPECT_FALSE(caller_known);
        EXPECT_EQ(seen_waiting.rfind("waiting for ", 0), 0u) << seen_waiting;
        EXPECT_NE(seen_waiting.find(held), std::string::npos) << seen_waiting;
        EXPECT_EQ(screen().find("waiting for"), std::string::npos) << "gone once the wait ends";
        // Thirty failed tries end in a single message, not one for each try.
        EXPECT_EQ(messages(), 1) << arg;
        EXPECT_NE(screen().find(held), std::string::npos) << screen();
        dos_close(holder);
    }
    // Freed, it opens at once.
    uint64_t start = clock_now_ns();
    EXPECT_EQ(build({"/N", "@LIST.TXT"}), Strings{"KSUSER.BBS"});
    // Less than a second on the virtual clock means that not even one retry sleep took place.
    EXPECT_LT(clock_now_ns() - start, 1000000000ull);
    EXPECT_STREQ(caller_name, "HELD NAME");
}

TEST_F(BatchList, FileHeldByAnotherProgramIsReadOnceItLetsGo) {
    write("KSUSER.BBS", "12FREED LATER\r\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child never closes the file: its end after 1.5 seconds frees it. It leaves by _exit,
        // so its copy of the fixture does not remove the scratch directory under the parent.
        int h = dos_open("KSUSER.BBS", DOS_OPEN_READ | DOS_SHARE_DENY_ALL);
        (void)!::write(ready[1], h >= 0 ? "y" : "n", 1);
        usleep(1500 * 1000);
        _exit(0);
    }
    char c = 0;
    // Waits until the child really holds the file; otherwise the parent could open it first and
    // never have to wait.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto start = std::chrono::steady_clock::now();
    build({"/N"});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(caller_known);
    EXPECT_STREQ(caller_name, "FREED LATER");
    // Tries come about a second apart, at roughly 0, 1 and 2 seconds. The file is freed at 1.5, so
    // the third should succeed; the upper bound leaves room for a slow machine.
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 5.0);
    EXPECT_EQ(messages(), 0);
}

TEST(BatchListPieces, PathTail) {
    // The tail begins after the last backslash, slash or colon, whichever comes last, and is empty
    // when the path ends in one.
    const struct {
        const char* path;
        const char* tail;
    } cases[] = {
        {"C:\\DIR\\FILE.ZIP", "FILE.ZIP"},
        {"/home/bbs/files/x.zip", "x.zip"},
        {"D:X.ZIP", "X.ZIP"},
        {"plain.txt", "plain.txt"},
        {"dir/", ""},
        {"a\\b/c", "c"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(path_tail(c.path), c.tail) << c.path;
}

TEST(BatchListPieces, EndWithBackslash) {
    // A line end is cut before the backslash is added, and one already there is not doubled. An
    // empty string stays empty, and a host path gets a backslash as well.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"c:\\bbs", "c:\\bbs\\"},
        {"C:\\BBS\\", "C:\\BBS\\"},
        {"c:\\Bbs\r\n", "c:\\Bbs\\"},
        {"x\n", "x\\"},
        {"", ""},
        {"/srv/Bbs", "/srv/Bbs\\"},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        end_with_backslash(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(BatchListPieces, CutLineEnd) {
    // The size counts the terminating zero, so 4 leaves three characters of abcdef. A carriage
    // return ends the text even without a line feed, and the return value is the length left.
    const struct {
        const char* in;
        int size;
        const char* out;
    } cases[] = {
        {"abc\r\n", 20, "abc"}, {"abc\n", 20, "abc"}, {"a\rb", 20, "a"},
        {"abcdef", 4, "abc"},   {"", 20, ""},         {"\n", 20, ""},
    };
    for (const auto& c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        EXPECT_EQ(cut_line_end(buf, c.size), static_cast<int>(std::strlen(c.out))) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}
