// Files of 2 GiB and more on the screen, read back from a real terminal. The file is sparse and
// the reception resumes a sparse local copy 1 MB short of the end, so only that last piece moves
// while every figure on the screen stands above 2^31.
#include "process_helpers.h"

namespace {

const std::string ksz = KSZ_BINARY;
constexpr uint64_t SIZE = 3000000000;
constexpr uint64_t HAVE = SIZE - 1000000;

class LargeFile : public ::testing::Test {
  protected:
    ScratchDir dir;

    void SetUp() override {
        if (which("tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        if (which("rz").empty() || which("sz").empty()) GTEST_SKIP() << "lrzsz is not installed";
        std::filesystem::create_directory(dir / "out");
        make_sparse(dir / "big.bin", SIZE);
        make_sparse(dir / "out/big.bin", HAVE);
    }

    static void make_sparse(const std::string& path, uint64_t size) {
        write_file(path, "");
        std::filesystem::resize_file(path, size);
        // The same stamp on both: the local copy is the remains of this very file.
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                                   std::chrono::hours(1));
    }

    static std::string row(const std::string& capture, int r) {
        auto lines = lines_of(capture);
        return r <= static_cast<int>(lines.size()) ? lines[static_cast<size_t>(r - 1)] : "";
    }

    static uint64_t number_after(const std::string& text, const std::string& label) {
        size_t at = text.find(label);
        if (at == std::string::npos) return 0;
        at += label.size();
        while (at < text.size() && text[at] == ' ')
            ++at;
        uint64_t v = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
            v = v * 10 + static_cast<uint64_t>(text[at] - '0');
        return v;
    }

    // Runs the command in tmux, paced so the screen can be read while the file moves, checks the
    // figures, then stops the run with Esc.
    void check_screen(const std::string& command) {
        std::string script = dir / "run.sh";
        write_file(script, command + "\necho \"rc=$?\"\nsleep 60\n");
        TmuxSession t;
        t.start(script);
        ASSERT_TRUE(t.wait_for("Byte Count: 2999", 20000)) << t.capture();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // a rate and an estimate
        std::string screen = t.capture();
        EXPECT_EQ(number_after(row(screen, 11), "Filesize:"), SIZE) << screen;
        uint64_t position = number_after(row(screen, 13), "Byte Count:");
        EXPECT_GE(position, HAVE) << screen;
        EXPECT_LT(position, SIZE) << screen;
        // The rate counts the whole position over the time so far; the estimate what is left.
        // Rate on the title row, estimate on the row above.
        std::string rate_row = row(screen, 8);
        size_t cps = rate_row.find(" cps");
        ASSERT_NE(cps, std::string::npos) << screen;
        EXPECT_EQ(rate_row.find("cpss"), std::string::npos) << screen; // a longer rate's leftover
        size_t start = rate_row.find_last_of(' ', cps - 1);
        uint64_t rate = std::stoull(rate_row.substr(start + 1, cps - start - 1));
        EXPECT_GT(rate, uint64_t{INT32_MAX} / 10) << screen; // billions of bytes in a few seconds
        EXPECT_NE(row(screen, 7).find(":00 Est"), std::string::npos) << screen;
        for (const std::string& r : lines_of(screen))
            EXPECT_EQ(r.find(": -"), std::string::npos) << r; // no negative figure anywhere
        t.keys("Escape");
        EXPECT_TRUE(t.wait_for("rc=1", 10000)) << t.capture();
    }
};

TEST_F(LargeFile, ReceivedFromSzShowsItsFiguresRight) {
    check_screen("cd " + (dir / "out") + " && KSZ_PACE=1 KSZ_COM1='exec:sz -q --resume " +
                 (dir / "big.bin") + "' " + ksz + " 1 115200 RZ");
}

TEST_F(LargeFile, SentToRzShowsItsFiguresRight) {
    check_screen("cd " + dir.path + " && KSZ_PACE=1 KSZ_COM1='exec:cd " + (dir / "out") +
                 " && rz -q --resume' " + ksz + " 1 115200 SZ big.bin");
}

} // namespace
