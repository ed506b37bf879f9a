// The ksz binary in a real terminal (a private tmux server): the screen as the operator sees it,
// the abort keys, and the terminal put back after every way out.
#include "process_helpers.h"

namespace {

// Runs ksz from shell scripts inside tmux sessions and judges it by the captured screen, the exit
// code and the files left in a scratch directory. A test builds its script with the fixture's
// script(), starts it in a TmuxSession, waits for a text to appear and reads rows from a capture.
// The "rc=" line marks the end of the command, so checks of the outcome wait for it. Then
// expect_terminal_back reads the modes the script saves after that line. Two derived fixtures
// repeat a transfer over window sizes and over keys.
const std::string ksz = KSZ_BINARY;

class Terminal : public ::testing::Test {
  protected:
    ScratchDir dir;

    void SetUp() override {
        if (which("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    }

    // The script runs the command, then shows its exit code and keeps the terminal's modes.
    std::string script(const std::string& command) {
        std::string path = dir / "run.sh";
        // The order matters: $? must be read straight after the command, before stty replaces it.
        // The path to stty.txt comes from dir, not from the working directory, as some commands
        // change to out. The last sleep keeps the script running, so the session still has a
        // screen to capture.
        write_file(path, "cd " + dir.path + "\n" + command + "\necho \"rc=$?\"\nstty -a > " +
                             (dir / "stty.txt") + "\nsleep 120\n");
        return path;
    }

    void expect_terminal_back(TmuxSession& t) {
        EXPECT_EQ(t.cursor_flag(), "1");
        std::string modes;
        // "rc=" appears before stty has written its file, so an empty read means "not yet" and is
        // tried again, for about 5 seconds at most.
        for (int i = 0; i < 50 && modes.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            modes = read_file(dir / "stty.txt");
        }
        // stty breaks its output into lines. With newlines turned into spaces, and one space put
        // in front below, a flag at either end of a line still has a space on both sides.
        for (char& c : modes)
            if (c == '\n') c = ' ';
        // The spaces around the name tell a set flag from a cleared one: " echo " is not found in
        // " -echo ", nor in " echoe ".
        for (const char* flag : {" icanon ", " echo ", " isig ", " icrnl ", " ixon "})
            EXPECT_NE((" " + modes).find(flag), std::string::npos) << flag << "\n" << modes;
    }

    // Screen rows (1-based) of a capture.
    static std::string row(const std::string& capture, int r) {
        auto lines = lines_of(capture);
        // A row past the end gives an empty string, so a short capture fails a comparison instead
        // of reading out of range. r must be at least 1.
        return r <= static_cast<int>(lines.size()) ? lines[static_cast<size_t>(r - 1)] : "";
    }

    // The final screen moves up when the shell writes below it: rows counted from the title, which
    // stands on row 8.
    static std::string final_row(const std::string& capture, int r) {
        auto lines = lines_of(capture);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind("Zmodem Transmit", 0) != 0) continue;
            // i counts from 0 and rows from 1. Unscrolled, the title has i = 7, so r = 10 gives
            // index 9, the tenth line. Scrolled up by three, i = 4 and the same r gives index 6. A
            // row that has left the top gives a negative index and so an empty string.
            long at = static_cast<long>(i) - 8 + r;
            return at >= 0 && at < static_cast<long>(lines.size()) ? lines[static_cast<size_t>(at)]
                                                                   : "";
        }
        return "";
    }

    // Reads the number on row 13, after a label of 14 characters. A missing label or a text such
    // as "Done!" gives -1, so callers that loop while the result is <= 0 wait through both an
    // undrawn screen and a count of 0.
    static long byte_count(const std::string& capture) {
        std::string r = row(capture, 13);
        if (r.rfind("  Byte Count: ", 0) != 0) return -1;
        std::string value = r.substr(14);
        if (value.empty() || value[0] < '0' || value[0] > '9') return -1;
        return std::stol(value);
    }
};

TEST_F(Terminal, BannerOnScreenAndCursorBackAfterExit) {
    TmuxSession t(80, 30); // room below the screen, so the shell's lines scroll nothing away
    t.start(script("KSZ_COM1=exec:cat " + ksz + " 1 2400 SX"));
    ASSERT_TRUE(t.wait_for("rc=", 10000)) << t.capture();
    std::string screen = t.capture();
    EXPECT_EQ(row(screen, 1), "KSZ 1.0, Kestrune Zmodem Module.");
    EXPECT_EQ(row(screen, 5), "COM Port 1, Baud Rate 2400, SX");
    EXPECT_EQ(row(screen, 25), "KSZ Exit");
    EXPECT_EQ(row(screen, 26), "rc=0");
    expect_terminal_back(t);
}

// Signals during a run: the asynchronous ones through the abort path, a fault through the
// host's last-resort restore; each ends with code 3 and the terminal as it was.
TEST_F(Terminal, SignalDuringARunPutsTheTerminalBack) {
    write_file(dir / "a.bin", random_bytes(5000, 5));
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGSEGV}) {
        // Files from the previous signal must go first, or the checks could read the old terminal
        // modes or signal an old process number.
        std::filesystem::remove(dir / "stty.txt");
        std::filesystem::remove(dir / "pid");
        TmuxSession t;
        // The single quotes leave $$ to the inner sh, which writes its own process number. exec
        // then replaces that shell with ksz under the same number, so the signal reaches ksz
        // itself. Once the title is on screen, the pid file has been written.
        t.start(script("KSZ_COM1=\"exec:sleep 30\" sh -c 'echo $$ > " + (dir / "pid") + "; exec " +
                       ksz + " 1 2400 SZ a.bin'"));
        ASSERT_TRUE(t.wait_for("Zmodem Transmit", 10000)) << t.capture();
        EXPECT_EQ(t.cursor_flag(), "0") << sig; // hidden while the run goes on
        pid_t pid = static_cast<pid_t>(std::stol(read_file(dir / "pid")));
        // kill() treats 0 and negative numbers as groups of processes, and 1 is the init process,
        // so a bad pid file must stop the test here.
        ASSERT_GT(pid, 1);
        kill(pid, sig);
        ASSERT_TRUE(t.wait_for("rc=", 15000)) << sig << "\n" << t.capture();
        // A process that a signal kills outright shows as 128 plus the signal number in the shell,
        // 143 for SIGTERM, so rc=3 proves that ksz ended by its own exit.
        EXPECT_NE(t.capture().find("rc=3"), std::string::npos) << sig << "\n" << t.capture();
        expect_terminal_back(t);
    }
}

// Messages written before the screen is drawn stay readable above it, however many there are:
// the screen starts below them and moves them up, each on a row of its own, a long one cut.
TEST_F(Terminal, ErrorLinesBeforeTheScreenStayReadable) {
    write_file(dir / "a.bin", random_bytes(1000, 7));
    // Links to themselves: list files that are named and cannot be opened.
    std::string long_name = std::string(70, 'm') + ".lst";
    for (int i = 1; i <= 5; ++i) {
        std::string name = "n" + std::to_string(i) + ".lst";
        std::filesystem::create_symlink(name, dir / name);
    }
    std::filesystem::create_symlink(long_name, dir / long_name);
    TmuxSession t;
    t.start(script("KSZ_COM1='exec:cat >/dev/null' " + ksz +
                   " 1 2400 SZ @n1.lst @n2.lst @n3.lst @n4.lst @n5.lst @" + long_name + " a.bin"));
    ASSERT_TRUE(t.wait_for("Error Count", 10000)) << t.capture();
    std::string screen = t.capture();
    auto lines = lines_of(screen);
    size_t title = 0;
    while (title < lines.size() && lines[title].rfind("Zmodem Transmit", 0) != 0)
        ++title;
    ASSERT_LT(title, lines.size()) << screen;
    std::vector<std::string> expected;
    for (int i = 1; i <= 5; ++i)
        expected.push_back("ERROR: cannot open n" + std::to_string(i) + ".lst");
    expected.push_back(("ERROR: cannot open " + long_name).substr(0, 79));
    size_t at = 0;
    for (const std::string& e : expected) {
        while (at < title && lines[at].substr(0, e.size()) != e)
            ++at;
        EXPECT_LT(at, title) << e << "\n" << screen;
    }
    // The clock above the title has a row of its own, and the labels stand below the title.
    EXPECT_EQ(lines[title - 1].find("ERROR"), std::string::npos) << screen;
    EXPECT_EQ(row(screen, static_cast<int>(title) + 3).rfind("    Filename:", 0), 0u) << screen;
    t.keys("Escape");
    EXPECT_TRUE(t.wait_for("rc=1", 5000)) << t.capture();
}

// A spawned peer's own messages never reach the screen: its standard error goes nowhere, or to
// the file KSZ_EXEC_STDERR names.
TEST_F(Terminal, ASpawnedPeersMessagesStayOffTheScreen) {
    if (which("rz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    write_file(dir / "a.bin", random_bytes(3000, 9));
    std::filesystem::create_directory(dir / "out");
    // One message comes before the transfer and one after it. The last echo follows a semicolon,
    // so it runs even if rz fails.
    const char* peer = "exec:echo PEER-SAYS-ONE >&2; cd out && rz -q; echo PEER-SAYS-TWO >&2";
    for (bool to_file : {false, true}) {
        std::string log = dir / "peer.log";
        // Without this, a log left from elsewhere would spoil the check that no file appears when
        // the variable is unset.
        std::filesystem::remove(log);
        TmuxSession t(80, 30);
        std::string env = std::string("KSZ_COM1=\"") + peer + "\"" +
                          (to_file ? " KSZ_EXEC_STDERR=" + log : std::string());
        // --foreground keeps ksz able to use the terminal under timeout, and env is there because
        // timeout takes a command, not assignments. The 20-second limit lies below the 30-second
        // wait, so a hung run still reaches "rc=".
        t.start(script("timeout --foreground 20 env " + env + " " + ksz + " 1 2400 SZ a.bin"));
        ASSERT_TRUE(t.wait_for("rc=", 30000)) << t.capture();
        std::string screen = t.capture();
        EXPECT_NE(screen.find("Zmodem Transmit"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("PEER-SAYS"), std::string::npos) << screen;
        if (to_file)
            EXPECT_EQ(read_file(log), "PEER-SAYS-ONE\nPEER-SAYS-TWO\n");
        else
            EXPECT_FALSE(std::filesystem::exists(log));
    }
}

struct WindowSize {
    int columns, rows;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WindowSize. Failures then show "80x25" instead of raw bytes.
void PrintTo(const WindowSize& w, std::ostream* os) {
    *os << w.columns << "x" << w.rows;
}

class TerminalTransfer : public Terminal, public ::testing::WithParamInterface<WindowSize> {};

TEST_P(TerminalTransfer, SendToRzWithTheFullDisplay) {
    if (which("rz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    std::filesystem::create_directory(dir / "out");
    std::string first = random_bytes(9000, 21);
    std::string second = random_bytes(700, 22);
    write_file(dir / "first.bin", first);
    write_file(dir / "Second.txt", second);
    TmuxSession t(GetParam().columns, GetParam().rows);
    t.start(script("cd out && KSZ_PACE=1 KSZ_COM1=\"exec:rz -q\" " + ksz +
                   " 1 9600 SZ ../first.bin ../Second.txt"));
    ASSERT_TRUE(t.wait_for("Filename: first.bin", 10000)) << t.capture();
    long seen = -1;
    std::string screen;
    // Polls for up to about 10 seconds and keeps the capture that first shows a positive count, so
    // the row checks below describe one moment in the middle of the transfer.
    for (int i = 0; i < 100 && seen <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        screen = t.capture();
        seen = byte_count(screen);
    }
    ASSERT_GT(seen, 0) << screen;
    EXPECT_EQ(row(screen, 8).substr(0, 15), "Zmodem Transmit");
    // The rate field fills 12 columns from column 44: eight for the number, then " cps".
    EXPECT_EQ(row(screen, 8).substr(43, 12).substr(8), " cps");
    EXPECT_EQ(row(screen, 10), "    Filename: first.bin");
    EXPECT_EQ(row(screen, 11), "    Filesize: 9000");
    EXPECT_EQ(row(screen, 15), "  Last Error:");
    EXPECT_EQ(row(screen, 16), "     At Byte:");
    EXPECT_EQ(row(screen, 18), " Error Count:");
    EXPECT_EQ(row(screen, 1).substr(63), "File List");
    EXPECT_EQ(row(screen, 2).substr(60), "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
                                         "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550");
    // substr counts bytes, which match columns here only while the text to the left is plain
    // ASCII. The pointer marks the file being sent; the other entry has a space in its place.
    EXPECT_EQ(row(screen, 3).substr(59), "\u25BA 1. first.bin");
    EXPECT_EQ(row(screen, 4).substr(59), "  2. Second.txt");
    long later = seen;
    for (int i = 0; i < 100 && later == seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        later = byte_count(t.capture());
    }
    EXPECT_GT(later, seen); // the byte count moves
    ASSERT_TRUE(t.wait_for("rc=", 30000)) << t.capture();
    screen = t.capture();
    EXPECT_NE(screen.find("rc=0"), std::string::npos) << screen;
    // The shell's "rc=" line may have scrolled the screen, so rows are now found from the title.
    // The panel's pointer must have moved on to the second file.
    EXPECT_EQ(final_row(screen, 10), "    Filename: Second.txt");
    EXPECT_EQ(final_row(screen, 4).substr(59), "\u25BA 2. Second.txt");
    expect_terminal_back(t);
    EXPECT_EQ(read_file(dir / "out/first.bin"), first);
    EXPECT_EQ(read_file(dir / "out/Second.txt"), second);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TerminalTransfer,
                         ::testing::Values(WindowSize{80, 25}, WindowSize{132, 43}),
                         [](const auto& param_info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, hence the "x" in "80x25".
                             return std::to_string(param_info.param.columns) + "x" +
                                    std::to_string(param_info.param.rows);
                         });

// COM1 on standard input and output: the screen goes to the controlling terminal, the line carries
// the protocol alone.
TEST_F(Terminal, LineOnStandardInputAndOutputDrawsOnTheTerminal) {
    if (which("rz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    std::filesystem::create_directory(dir / "out");
    std::string data = random_bytes(30000, 31);
    write_file(dir / "data.bin", data);
    TmuxSession t;
    // Opening a FIFO blocks until its other end is opened, and the shell opens redirections from
    // left to right. Both sides therefore name to_rz first and from_rz second; with the order
    // swapped on one side, each would wait for the other. The subshell keeps its cd out of the
    // main script.
    t.start(script("mkfifo to_rz from_rz\n(cd out && rz -q < ../to_rz > ../from_rz 2>/dev/null) &\n"
                   "KSZ_COM1=fd:0,1 " +
                   ksz + " 1 115200 SZ data.bin > to_rz < from_rz"));
    ASSERT_TRUE(t.wait_for("rc=", 20000)) << t.capture();
    std::string screen = t.capture();
    EXPECT_NE(screen.find("rc=0"), std::string::npos) << screen;
    EXPECT_EQ(final_row(screen, 10), "    Filename: data.bin");
    EXPECT_EQ(final_row(screen, 13), "  Byte Count: Done!");
    expect_terminal_back(t);
    EXPECT_EQ(read_file(dir / "out/data.bin"), data);
}

// A door run inside the caller's own session: the terminal is the line, so nothing is drawn on it
// and no final screen is written to it.
TEST_F(Terminal, NoConsoleWhenTheTerminalIsTheLine) {
    for (const char* wiring : {"fd:0,1", "/dev/tty"}) {
        TmuxSession t;
        t.start(script(std::string("KSZ_COM1=") + wiring + " " + ksz + " 1 2400 SX"));
        ASSERT_TRUE(t.wait_for("rc=", 10000)) << wiring << "\n" << t.capture();
        std::string screen = t.capture();
        // The exit code on the very first row shows that nothing was drawn above it.
        EXPECT_EQ(row(screen, 1), "rc=0") << wiring << "\n" << screen;
        EXPECT_EQ(screen.find("KSZ"), std::string::npos) << wiring;
        expect_terminal_back(t);
    }
}

TEST_F(Terminal, LineThatCannotOpenLeavesItsMessageInView) {
    TmuxSession t;
    t.start(script("KSZ_COM1=" + (dir / "no-such-device") + " " + ksz + " 1 2400 SX"));
    ASSERT_TRUE(t.wait_for("rc=", 10000)) << t.capture();
    std::string screen = t.capture();
    EXPECT_NE(screen.find("KSZ: cannot use COM1 line"), std::string::npos) << screen;
    EXPECT_NE(screen.find("rc=3"), std::string::npos) << screen;
    expect_terminal_back(t);
}

// A caller name (or any text) holding terminal sequences is drawn as the PC's glyphs.
TEST_F(Terminal, TextsCannotSendSequencesToTheTerminal) {
    if (which("rz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    // Passed through raw, these sequences would clear the screen and turn the text red. The escape
    // byte 0x1B has the left arrow as its PC glyph, which is what row 20 expects. The leading "12"
    // and the part from the semicolon on are not shown as the name.
    write_file(dir / "KSUSER.BBS", "12\x1b[2J\x1b[31mEVIL NAME;555\r\n");
    TmuxSession t(80, 30);
    t.start(script("KSPATH=" + dir.path + " KSZ_COM1=\"exec:rz -q 2>/dev/null\" " + ksz +
                   " 1 115200 SZ /N"));
    ASSERT_TRUE(t.wait_for("rc=", 15000)) << t.capture();
    std::string screen = t.capture();
    EXPECT_EQ(row(screen, 1).substr(0, 32), "KSZ 1.0, Kestrune Zmodem Module.") << screen;
    EXPECT_EQ(row(screen, 20), " Caller Name: \u2190[2J\u2190[31mEVIL NAME") << screen;
    expect_terminal_back(t);
}

// A key by its tmux name and the exit code it must lead to: 1 for a key that aborts, 0 for one
// that leaves the transfer running.
struct KeyCase {
    const char* key;
    int exit_code;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.key << ", exit " << c.exit_code;
}

class TerminalKeys : public Terminal, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(TerminalKeys, AbortKeysStopTheTransfer) {
    if (which("rz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    bool aborts = GetParam().exit_code == 1;
    std::filesystem::create_directory(dir / "out");
    // A line at 9600 baud carries about 960 bytes a second at ten bits a byte. There 40000 bytes
    // need some 42 seconds, longer than the 15-second wait below, so an abort cannot be mistaken
    // for a normal end. 5000 bytes need about five.
    std::string data = random_bytes(aborts ? 40000 : 5000, 41);
    write_file(dir / "data.bin", data);
    TmuxSession t;
    t.start(script("cd out && KSZ_PACE=1 KSZ_COM1=\"exec:rz -q 2>/dev/null\" " + ksz +
                   " 1 9600 SZ ../data.bin"));
    long seen = -1;
    for (int i = 0; i < 100 && seen <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = byte_count(t.capture());
    }
    ASSERT_GT(seen, 0) << t.capture();
    // The key goes out only after a positive count has been seen, so it meets a transfer that is
    // already moving data.
    t.keys(GetParam().key);
    ASSERT_TRUE(t.wait_for("rc=", aborts ? 15000 : 30000)) << t.capture();
    std::string screen = t.capture();
    EXPECT_NE(screen.find("rc=" + std::to_string(GetParam().exit_code)), std::string::npos)
        << screen;
    if (aborts)
        EXPECT_EQ(final_row(screen, 13), "  Byte Count: Cancelled by operator");
    else
        EXPECT_EQ(read_file(dir / "out/data.bin"), data);
    expect_terminal_back(t);
}

// Ctrl-C must end with code 1 like the other abort keys, whereas a SIGINT sent from outside ends
// with 3 in the signal test. Space shows that an ordinary key does not stop a transfer.
INSTANTIATE_TEST_SUITE_P(Keys, TerminalKeys,
                         ::testing::Values(KeyCase{"Escape", 1}, KeyCase{"C-x", 1},
                                           KeyCase{"C-c", 1}, KeyCase{"Space", 0}),
                         [](const auto& param_info) {
                             std::string name = param_info.param.key;
                             // The hyphen in "C-x" is not allowed in a test name, so both control
                             // keys are spelled out; the other names serve as they are.
                             return name == "C-x" ? "CtrlX" : name == "C-c" ? "CtrlC" : name;
                         });

} // namespace
