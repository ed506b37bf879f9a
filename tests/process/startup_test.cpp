// The ksz binary without a terminal: the start-up sequence's texts and exit codes, the final screen
// on standard output, runs against lrzsz, signals, and a line on standard input and output.
#include <sys/socket.h>

#include "process_helpers.h"

namespace {

const std::string ksz = KSZ_BINARY;
constexpr size_t LIST_LINE_BYTES = 5000; // longer than a list line may be

Finished run_ksz(std::vector<std::string> args, std::vector<std::string> env = {},
                 const std::string& cwd = "", int timeout_ms = 30000) {
    SpawnSpec s;
    s.argv = {ksz};
    for (auto& a : args)
        s.argv.push_back(a);
    s.env = std::move(env);
    s.cwd = cwd;
    return run_program(s, timeout_ms);
}

const char* const start_lines[] = {"KSZ 1.0, Kestrune Zmodem Module.",
                                   "Copyright (C) Kestrune Software. All rights reserved.",
                                   "Use and copying only under the terms of its licence.", ""};

void expect_start_lines(const std::vector<std::string>& lines) {
    ASSERT_GE(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(lines[i], start_lines[i]) << i;
}

TEST(Startup, TooFewParameters) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"1"}, {"1", "2400"}}) {
        Finished f = run_ksz(args, {"KSZ_COM1=exec:cat"});
        ASSERT_TRUE(f.exited) << f.err;
        EXPECT_EQ(f.code, 1);
        auto lines = lines_of(f.out);
        expect_start_lines(lines);
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[4], "Four parameters needed on the command line");
        EXPECT_EQ(f.out.find("COM Port"), std::string::npos);
        EXPECT_EQ(f.out.find("KSZ Exit"), std::string::npos);
    }
}

TEST(Startup, ModeWithoutEngineEchoesAndExits) {
    const struct {
        std::vector<std::string> args;
        const char* echo;
    } cases[] = {
        {{"1", "2400", "SX"}, "COM Port 1, Baud Rate 2400, SX"},
        {{"1", "230400", "rq"}, "COM Port 1, Baud Rate 230400, RQ"},
        {{"2", "9600", "s"}, "COM Port 2, Baud Rate 9600, S"}, // protocol letter NUL
        {{"1", "2400", ""}, "COM Port 1, Baud Rate 2400,"},    // two NUL letters
        {{"1", "2400", "SY", "no-such-file", "/X"}, "COM Port 1, Baud Rate 2400, SY"},
        {{"1x", "2400x", "SX"}, "COM Port 1, Baud Rate 2400, SX"}, // digits to the first other
    };
    for (const auto& c : cases) {
        Finished f = run_ksz(c.args, {"KSZ_COM1=exec:cat", "KSZ_COM2=exec:cat"});
        ASSERT_TRUE(f.exited) << c.echo << f.err;
        EXPECT_EQ(f.code, 0) << c.echo;
        auto lines = lines_of(f.out);
        expect_start_lines(lines);
        ASSERT_EQ(lines.size(), 25u) << f.out;
        EXPECT_EQ(lines[4], c.echo);
        // "\r\nKSZ Exit" from row 24: the last row of the screen.
        EXPECT_EQ(lines[24], "KSZ Exit");
        for (size_t i = 5; i < 24; ++i)
            EXPECT_EQ(lines[i], "") << c.echo << " row " << i + 1;
    }
}

TEST(Startup, RefusedParametersNeverTouchThePort) {
    ScratchDir dir;
    std::string marker = dir / "line-opened";
    std::string env = "KSZ_COM1=exec:touch " + marker;
    for (std::vector<std::string> args : {std::vector<std::string>{"x", "2400", "SX"},
                                          {"1", "fast", "SX"},
                                          {"1", "x2400", "SX"},
                                          {"0", "2400", "SX"},
                                          {"9", "2400", "SX"},
                                          {"65537", "2400", "SX"},
                                          {"1", "1", "SX"},
                                          {"1", "-2400", "SX"}}) {
        Finished f = run_ksz(args, {env});
        ASSERT_TRUE(f.exited) << args[0] << " " << args[1];
        EXPECT_EQ(f.code, 1) << args[0] << " " << args[1];
        EXPECT_FALSE(std::filesystem::exists(marker)) << args[0] << " " << args[1];
        EXPECT_NE(f.out.find("COM Port"), std::string::npos);
        EXPECT_EQ(f.out.find("KSZ Exit"), std::string::npos);
    }
    Finished f = run_ksz({"1", "2400", "SX"}, {env});
    EXPECT_EQ(f.code, 0);
    EXPECT_TRUE(std::filesystem::exists(marker)); // the same wiring does open the line
    // A speed too large for 32 bits is no refusal: like any speed from 57600 up it runs at 115200.
    std::filesystem::remove(marker);
    f = run_ksz({"1", "99999999999", "SX"}, {env});
    EXPECT_EQ(f.code, 0) << f.out;
    EXPECT_NE(f.out.find("Baud Rate 2147483647"), std::string::npos) << f.out;
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(Startup, LowerCaseModeLettersRunTheEngines) {
    if (which("rz").empty() || which("sz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    std::string data = random_bytes(40000, 7);
    write_file(dir / "note.bin", data);

    Finished sent =
        run_ksz({"1", "115200", "sz", "../note.bin"}, {"KSZ_COM1=exec:rz -q"}, dir / "out");
    ASSERT_TRUE(sent.exited) << sent.err;
    EXPECT_EQ(sent.code, 0);
    auto lines = lines_of(sent.out);
    ASSERT_EQ(lines.size(), 25u) << sent.out;
    EXPECT_EQ(lines[7].substr(0, 15), "Zmodem Transmit");
    EXPECT_EQ(lines[9], "    Filename: note.bin");
    EXPECT_EQ(lines[10], "    Filesize: 40000");
    EXPECT_EQ(lines[12], "  Byte Count: Done!");
    EXPECT_EQ(read_file(dir / "out/note.bin"), data);

    std::filesystem::create_directory(dir / "in");
    Finished received =
        run_ksz({"1", "115200", "rz"}, {"KSZ_COM1=exec:sz -q ../note.bin"}, dir / "in");
    ASSERT_TRUE(received.exited) << received.err;
    EXPECT_EQ(received.code, 0);
    EXPECT_NE(received.out.find("Zmodem Receive"), std::string::npos);
    EXPECT_EQ(read_file(dir / "in/note.bin"), data);
}

TEST(Startup, FinalScreenHoldsGlyphsNeverControlBytes) {
    if (which("rz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    ScratchDir dir;
    write_file(dir / "KSUSER.BBS", "12\x1b]0;title\x07\x1b[2J ME;x\r\n");
    Finished f = run_ksz({"1", "115200", "SZ", "-n"}, {"KSPATH=" + dir.path, "KSZ_COM1=exec:rz -q"},
                         dir.path);
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    auto lines = lines_of(f.out);
    ASSERT_EQ(lines.size(), 25u) << f.out;
    EXPECT_EQ(lines[19], " Caller Name: \u2190]0;title\u2190[2J ME"); // BEL rings, stores nothing
    for (char c : f.out)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

TEST(Startup, SigtermDuringARunEndsWithCodeThree) {
    ScratchDir dir;
    write_file(dir / "a.bin", random_bytes(5000, 3));
    SpawnSpec s;
    s.argv = {ksz, "1", "2400", "SZ", dir / "a.bin"};
    s.env = {"KSZ_COM1=exec:sleep 30"}; // a peer that never answers
    Child c = spawn(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    kill(c.pid, SIGTERM);
    Finished f = finish(c, 10000);
    EXPECT_FALSE(f.timed_out);
    ASSERT_TRUE(f.exited);
    EXPECT_EQ(f.code, 3);
}

// ksz with COM1 on its standard input and output, one end of a socket pair, as a door program
// is started: how it ended, and every byte it put on the line.
struct DoorRun {
    Finished f;
    std::string on_line;
};
DoorRun run_on_door_line(const std::vector<std::string>& args, const std::string& cwd) {
    DoorRun r;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair";
        return r;
    }
    SpawnSpec s;
    s.argv = {ksz};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = {"KSZ_COM1=fd:0,1"};
    s.cwd = cwd;
    s.stdin_fd = s.stdout_fd = sv[0];
    Child c = spawn(s);
    close(sv[0]);
    r.f = finish(c, 20000);
    pollfd p{sv[1], POLLIN, 0};
    while (poll(&p, 1, 200) > 0) {
        char buf[512];
        ssize_t n = read(sv[1], buf, sizeof buf);
        if (n <= 0) break;
        r.on_line.append(buf, static_cast<size_t>(n));
    }
    close(sv[1]);
    return r;
}

// With COM1 on standard input and output and no terminal anywhere, nothing but the protocol goes
// onto the line: no screen, no final text.
TEST(Startup, LineOnStandardOutputCarriesNothingElse) {
    DoorRun r = run_on_door_line({"1", "2400", "SX"}, "");
    EXPECT_EQ(r.f.code, 0) << r.f.err;
    EXPECT_EQ(r.on_line, "");
}

// The door case: the board hands the caller's connection over as standard input and output. A
// refused parameter, a missing list file and a list line that cannot be used say so on standard
// error, for the board's log; the line itself gets nothing but the protocol (here: nothing).
TEST(Startup, DoorLineGetsNoMessagesStandardErrorDoes) {
    ScratchDir dir;
    write_file(dir / "long.lst", std::string(LIST_LINE_BYTES, 'q') + "\r\n");
    const struct {
        std::vector<std::string> args;
        int code;
        const char* said;
    } cases[] = {
        {{"1", "fast", "SZ", "x"}, 1, "The line speed must be a number of at least 2"},
        {{"9", "2400", "SZ", "x"}, 1, "The port number must be 1 to 8"},
        {{"1", "2400", "SX", "@missing.lst"}, 0, "COM Port 1, Baud Rate 2400, SX"},
        {{"1", "2400", "SX", "@long.lst"}, 0, "ERROR: cannot open qqqq"},
    };
    for (const auto& c : cases) {
        DoorRun r = run_on_door_line(c.args, dir.path);
        const Finished& f = r.f;
        EXPECT_EQ(f.code, c.code) << c.said;
        EXPECT_EQ(r.on_line, "") << c.said;
        EXPECT_NE(f.err.find(c.said), std::string::npos) << f.err;
        EXPECT_NE(f.err.find("KSZ 1.0, Kestrune Zmodem Module."), std::string::npos) << f.err;
    }
}

// A pattern on the command line sends every file it matches; a file whose name holds the
// pattern characters is sent when named exactly, with its own contents.
TEST(Startup, PatternsSendTheFilesTheyMatch) {
    if (which("rz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    ScratchDir dir;
    std::filesystem::create_directories(dir / "src/sub");
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_directory(dir / "out2");
    const char* names[] = {"a.bin", "b.BIN", "c.txt", "sub/d.dat"};
    for (size_t i = 0; i < 4; ++i)
        write_file(dir / ("src/" + std::string(names[i])),
                   random_bytes(3000 + i, static_cast<unsigned>(i)));
    write_file(dir / "src/x*y.bin", "literal");
    Finished f = run_ksz({"1", "115200", "SZ", "../src/*.bin", "../src/sub/*.*", "../src/?.TXT"},
                         {"KSZ_COM1=exec:rz -q"}, dir / "out");
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    for (const char* n : {"a.bin", "b.BIN", "c.txt", "d.dat", "x*y.bin"}) {
        std::string from = std::string(n) == "d.dat" ? "sub/d.dat" : n;
        EXPECT_TRUE(read_file(dir / ("out/" + std::string(n))) == read_file(dir / ("src/" + from)))
            << n;
    }
    // In name order, each pattern's matches where the pattern stood.
    size_t at = 0;
    for (const char* entry : {"1. a.bin", "2. b.BIN", "3. x*y.bin", "4. d.dat", "5. c.txt"}) {
        at = f.out.find(entry, at);
        EXPECT_NE(at, std::string::npos) << entry << "\n" << f.out;
    }
    Finished exact =
        run_ksz({"1", "115200", "SZ", "../src/x*y.bin"}, {"KSZ_COM1=exec:rz -q"}, dir / "out2");
    EXPECT_EQ(exact.code, 0);
    EXPECT_EQ(read_file(dir / "out2/x*y.bin"), "literal");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out2"),
                            std::filesystem::directory_iterator()),
              1);
}

// A list line that cannot be used is named before the status screen is drawn; the screen starts
// below the message, so neither the clock nor the title writes over it.
TEST(Startup, AnErrorBeforeTheScreenStaysReadable) {
    if (which("rz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    write_file(dir / "a.bin", "abc");
    write_file(dir / "l.lst", std::string(LIST_LINE_BYTES, 'q') + "\r\n");
    Finished f = run_ksz({"1", "115200", "SZ", "@../l.lst", "../a.bin"}, {"KSZ_COM1=exec:rz -q"},
                         dir / "out");
    EXPECT_EQ(f.code, 0);
    auto lines = lines_of(f.out);
    ASSERT_EQ(lines.size(), 25u) << f.out;
    EXPECT_EQ(lines[6], "ERROR: cannot open " + std::string(57, 'q') + "...") << f.out;
    EXPECT_EQ(lines[8].substr(0, 15), "Zmodem Transmit") << f.out;
    EXPECT_EQ(lines[10], "    Filename: a.bin") << f.out;
    EXPECT_EQ(read_file(dir / "out/a.bin"), "abc");
}

TEST(Startup, SendOverStandardInputAndOutput) {
    if (which("rz").empty()) GTEST_SKIP() << "lrzsz is not installed";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    std::string first = random_bytes(70000, 11);
    std::string second = "small text\r\n";
    write_file(dir / "first.bin", first);
    write_file(dir / "Second File.txt", second);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    SpawnSpec peer;
    peer.argv = {which("rz"), "-q"};
    peer.stdin_fd = peer.stdout_fd = sv[1];
    peer.cwd = dir / "out";
    Child rz = spawn(peer);
    SpawnSpec s;
    s.argv = {ksz, "1", "115200", "SZ", dir / "first.bin", dir / "Second File.txt"};
    s.env = {"KSZ_COM1=fd:0,1"};
    s.stdin_fd = s.stdout_fd = sv[0];
    Child k = spawn(s);
    close(sv[0]);
    close(sv[1]);
    Finished fk = finish(k, 30000);
    Finished fr = finish(rz, 10000);
    EXPECT_EQ(fk.code, 0) << fk.err;
    EXPECT_EQ(fr.code, 0) << fr.err;
    EXPECT_EQ(read_file(dir / "out/first.bin"), first);
    EXPECT_EQ(read_file(dir / "out/Second File.txt"), second);
}

} // namespace
