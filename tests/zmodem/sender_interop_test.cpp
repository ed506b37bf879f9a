// The sender's test driver against Debian's lrzsz rz over an exec: line, files compared byte for
// byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<char>;

// A file that can't be opened reads as empty, so callers that expect an empty file must check that
// it exists first.
Bytes read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_all(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(b.data(), std::streamsize(b.size()));
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Keeping the low
// eight bits of each draw lets control characters occur in the data too.
Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = char(rng());
    return b;
}

Bytes text_bytes(size_t n) {
    Bytes b;
    while (b.size() < n) {
        std::string line = "line " + std::to_string(b.size()) + " of plain text\r\n";
        b.insert(b.end(), line.begin(), line.end());
    }
    // Whole lines overshoot, so the last one is cut: for n = 100 the lines end at 22, 45, 68, 91
    // and 114, and the resize drops 14 bytes.
    b.resize(n);
    return b;
}

class SendToRz : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path.empty());
        root_ = scratch_.path;
        fs::create_directory(root_ / "out");
        fs::create_directory(root_ / "in");
    }
    fs::path out(const std::string& name) { return root_ / "out" / name; }
    fs::path in(const std::string& name) { return root_ / "in" / name; }

    // Runs the driver in in/ with COM1 on `rz ARGS`; its exit status, or -1 when it had to be
    // killed after the time limit.
    int run(const std::vector<fs::path>& files, const std::string& rz = "rz") {
        std::string wiring = "exec:" + rz;
        pid_t pid = ::fork();
        // The child leaves through _exit so that it never runs the test program's own cleanup; 90
        // means chdir failed, 91 that execv did.
        if (pid == 0) {
            if (::chdir((root_ / "in").c_str()) != 0) ::_exit(90);
            ::setenv("KSZ_COM1", wiring.c_str(), 1);
            std::vector<std::string> args = {ZM_SEND_TOOL, "-l", (root_ / "log").string()};
            for (auto& f : files)
                args.push_back(f.string());
            std::vector<char*> argv;
            // These pointers reach into the strings of args, which must not change from here to
            // execv.
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(91);
        }
        return wait_child(pid, 120);
    }
    std::vector<std::string> log() {
        std::ifstream f(root_ / "log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);)
            lines.push_back(l);
        return lines;
    }
    // Counts lines equal to the whole text; a line that merely contains it does not count.
    int count(const std::string& text) {
        int n = 0;
        for (auto& l : log())
            n += l == text;
        return n;
    }

    ScratchDir scratch_{"zmsend-rz"};
    fs::path root_;
};

TEST_F(SendToRz, BatchArrivesByteForByteWithItsNames) {
    write_all(out("empty"), {});
    write_all(out("Text1K.txt"), text_bytes(1024));
    write_all(out("Random4M.Bin"), random_bytes(4 << 20, 42));
    EXPECT_EQ(run({out("empty"), out("Text1K.txt"), out("Random4M.Bin")}), 0);
    for (const char* name : {"empty", "Text1K.txt", "Random4M.Bin"}) {
        // Without this check a missing "empty" would pass, as both reads would give no bytes.
        ASSERT_TRUE(fs::exists(in(name))) << name;
        EXPECT_EQ(read_all(in(name)), read_all(out(name))) << name;
    }
    std::vector<std::string> l = log();
    ASSERT_FALSE(l.empty());
    // The log spells control characters out, so this matches a backslash and a letter, not a real
    // CR or LF.
    EXPECT_EQ(l.back(), "Done\\r\\n");
}

TEST_F(SendToRz, ExistingFileIsSkippedAndTheBatchGoesOn) {
    write_all(out("keep.txt"), text_bytes(3000));
    write_all(out("after.bin"), random_bytes(70000, 7));
    Bytes old = text_bytes(100);
    write_all(in("keep.txt"), old);
    EXPECT_EQ(run({out("keep.txt"), out("after.bin")}), 0);
    // The old content is also the first 100 bytes of the offered file, so it is the length that
    // shows an overwrite or an append.
    EXPECT_EQ(read_all(in("keep.txt")), old);
    EXPECT_EQ(read_all(in("after.bin")), read_all(out("after.bin")));
    EXPECT_EQ(count("File skipped by receiver request"), 1);
}

TEST_F(SendToRz, ResumeContinuesAPartialFile) {
    Bytes whole = random_bytes(3 << 20, 9);
    write_all(out("part.bin"), whole);
    // Half of the 3 MiB file, 1572864 bytes, is already there.
    const size_t have = 1536 * 1024;
    write_all(in("part.bin"), Bytes(whole.begin(), whole.begin() + long(have)));
    EXPECT_EQ(run({out("part.bin")}, "rz -r"), 0);
    EXPECT_EQ(read_all(in("part.bin")), whole);
    // The first position reported is where the partial file ended.
    std::string first;
    // The spelled-out "\r" takes two characters, so a position's first digit is at index 2; the
    // size test guards that access.
    for (auto& l : log())
        if (l.rfind("\\r", 0) == 0 && l.size() > 2 && std::isdigit(uint8_t(l[2]))) {
            first = l;
            break;
        }
    // If no position was logged, first is still empty and this fails.
    EXPECT_EQ(first, "\\r" + std::to_string(have) + " CRC-32 ");
}

} // namespace
