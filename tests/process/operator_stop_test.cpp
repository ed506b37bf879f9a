// The operator's stop takes effect within a second in a wait where nothing comes from the line:
// Esc during each handshake, read back from a real terminal.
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
    write_file(script, "cd " + dir.path + " && KSZ_COM1='exec:cat >/dev/null' " + ksz + " 1 115200 " +
                           mode + (mode[0] == 'S' ? " a.bin" : "") +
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

} // namespace
