// The operator's stop takes effect within a second in a wait where nothing comes from the line
// (Esc during each handshake) and while a slow line is full of data (the queued data is dropped,
// so the cancel goes out at once), read back from a real terminal; and a line's program that will
// not end is ended.
#include "process_helpers.h"

namespace {

const std::string ksz = KSZ_BINARY;

class OperatorStop : public ::testing::TestWithParam<const char*> {
  protected:
    ScratchDir dir;
    void SetUp() override {
        if (which("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    }
};

TEST_P(OperatorStop, EscDuringASilentHandshakeEndsTheRunWithinASecond) {
    std::string mode = GetParam();
    write_file(dir / "a.bin", random_bytes(1000, 41));
    // The peer never says a word, and ends when ksz closes the line.
    std::string script = dir / "run.sh";
    write_file(script, "cd " + dir.path + " && KSZ_COM1='exec:cat >/dev/null' " + ksz +
                           " 1 115200 " + mode + (mode[0] == 'S' ? " a.bin" : "") +
                           "\necho \"rc=$?\"\nsleep 60\n");
    TmuxSession t;
    t.start(script);
    ASSERT_TRUE(t.wait_for("Error Count", 10000)) << t.capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // well into the wait
    auto pressed = std::chrono::steady_clock::now();
    t.keys("Escape");
    ASSERT_TRUE(t.wait_for("rc=1", 5000)) << t.capture();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    // A second for the stop, and some room for tmux to show the shell's line.
    EXPECT_LT(seconds, 1.5) << t.capture();
    EXPECT_NE(t.capture().find("Cancelled by operator"), std::string::npos) << t.capture();
}

INSTANTIATE_TEST_SUITE_P(Modes, OperatorStop, ::testing::Values("SZ", "RZ", "SG", "RG"));

// Seconds from the key to the shell's "rc=1"; -1 when it did not come within five seconds.
double seconds_to_stop(TmuxSession& t) {
    auto pressed = std::chrono::steady_clock::now();
    t.keys("Escape");
    if (!t.wait_for("rc=1", 5000)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
}

struct SlowCase {
    const char* mode;
    const char* speed;
};

class SlowLineStop : public ::testing::TestWithParam<SlowCase> {
  protected:
    ScratchDir dir;
    void SetUp() override {
        if (which("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        if (GetParam().mode[1] == 'Z' && which("rz").empty())
            GTEST_SKIP() << "lrzsz is not installed";
    }
};

// A paced line at a modem's rate, the peer receiving: what the peer was sent is kept, so the
// cancel can be seen at its end.
TEST_P(SlowLineStop, EscEndsASendWithinASecond) {
    SlowCase c = GetParam();
    std::filesystem::create_directory(dir / "out");
    write_file(dir / "a.bin", random_bytes(60000, 43));
    // lrzsz has no YMODEM-G receiver: a second ksz on the program's descriptors is one, unpaced
    // (the line is paced once, here), in a session of its own so that it neither draws on the
    // terminal nor reads its keys.
    std::string receiver = c.mode[1] == 'Z' ? "rz -q"
                                            : "env -u KSZ_PACE KSZ_COM1=fd:0,1 setsid -w " + ksz +
                                                  " 1 " + c.speed + " RG";
    std::string script = dir / "run.sh";
    write_file(script, "cd " + (dir / "out") + " && KSZ_PACE=1 KSZ_COM1='exec:tee -p ../wire | " +
                           receiver + " 2>/dev/null' " + ksz + " 1 " + c.speed + " " + c.mode +
                           " ../a.bin\necho \"rc=$?\"\nsleep 60\n");
    TmuxSession t;
    t.start(script);
    ASSERT_TRUE(t.wait_for("Byte Count", 10000)) << t.capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // the data well under way
    double seconds = seconds_to_stop(t);
    ASSERT_GE(seconds, 0) << t.capture();
    EXPECT_LT(seconds, 1.5) << t.capture();
    std::string wire = read_file(dir / "wire");
    size_t n = c.mode[1] == 'Z' ? 10 : 5;
    std::string cancel = std::string(n, '\x18') + std::string(n, '\b');
    ASSERT_GE(wire.size(), cancel.size());
    EXPECT_EQ(wire.substr(wire.size() - cancel.size()), cancel);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SlowLineStop,
                         ::testing::Values(SlowCase{"SZ", "2400"}, SlowCase{"SZ", "4800"},
                                           SlowCase{"SG", "2400"}, SlowCase{"SG", "4800"}),
                         [](const ::testing::TestParamInfo<SlowCase>& param_info) {
                             return std::string(param_info.param.mode) + "_" +
                                    param_info.param.speed;
                         });

bool process_gone(const std::string& pid_text) {
    if (pid_text.empty()) return false;
    std::string stat = read_file("/proc/" + pid_text + "/stat");
    if (stat.empty()) return true;
    size_t at = stat.rfind(')');
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'Z';
}

// A line's program that ignores SIGTERM, with a child of its own: both are gone soon after the
// line closed, and the stop does not wait for them for long.
TEST(LineProgram, OneThatWillNotEndIsKilledWithWhatItStarted) {
    if (which("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    ScratchDir dir;
    write_file(dir / "a.bin", random_bytes(1000, 44));
    std::string script = dir / "run.sh";
    write_file(script, "cd " + dir.path +
                           " && KSZ_COM1=\"exec:trap '' TERM; echo \\$\\$ > shell.pid; sleep 60 "
                           "& echo \\$! > sleep.pid; cat >/dev/null; wait\" " +
                           ksz + " 1 115200 SZ a.bin\necho \"rc=$?\"\nsleep 60\n");
    TmuxSession t;
    t.start(script);
    ASSERT_TRUE(t.wait_for("Error Count", 10000)) << t.capture();
    ASSERT_TRUE(wait_until([&] { return !read_file(dir / "sleep.pid").empty(); }, 5));
    double seconds = seconds_to_stop(t);
    ASSERT_GE(seconds, 0) << t.capture();
    // A second of grace after the line closed, then a short wait after SIGTERM.
    EXPECT_LT(seconds, 2.5) << t.capture();
    for (const char* file : {"shell.pid", "sleep.pid"}) {
        std::string pid = read_file(dir / file);
        while (!pid.empty() && pid.back() == '\n')
            pid.pop_back();
        EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 2)) << file << " " << pid;
    }
}

} // namespace
