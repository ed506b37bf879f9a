// The program itself: ksz ... RG receiving from lrzsz's sb and from a scripted sender, and
// ksz ... SG to ksz ... RG over a socket pair, a pty and a line that is cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/receive_traps.h"
#include "common/scratch_dir.h"
#include "peer.h"
#include "wire.h"

namespace fs = std::filesystem;

namespace {

const std::string KSZ = KSZ_BINARY;
const std::string RELAY = std::string(KSZ_BUILD_DIR) + "/tests/tools/ksz_relay";

// Runs a shell command line; its exit status, or -1 when it had to be killed.
int sh(const std::string& cmd, double seconds) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return wait_child(pid, seconds);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int read_code(const std::string& path) {
    std::string s = slurp(path);
    return s.empty() ? -1 : std::stoi(s);
}

int64_t mtime_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

bool have(const char* prog) {
    return sh(std::string("command -v ") + prog + " >/dev/null 2>&1", 10) == 0;
}

class KszRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path.empty());
        base = scratch.path;
        fs::create_directory(out());
        fs::create_directory(in());
    }
    std::string out() const { return base + "/out"; }
    std::string in() const { return base + "/in"; }
    void make(const std::string& name, size_t size, uint32_t seed, int64_t mtime = 645453000) {
        std::mt19937 gen(seed);
        std::ofstream f(out() + "/" + name, std::ios::binary);
        std::vector<char> buf(1 << 16);
        for (size_t left = size; left > 0;) {
            size_t n = std::min(left, buf.size());
            for (size_t i = 0; i < n; i++)
                buf[i] = static_cast<char>(gen());
            f.write(buf.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        f.close();
        struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, (out() + "/" + name).c_str(), t, 0);
    }
    // The program as one end of the relay: its line on fds 0 and 3 (stdout goes to a file). The
    // text goes inside double quotes, hence the escaped exit status.
    std::string side(const std::string& dir, const std::string& args, const std::string& tag,
                     const std::string& line = "fd:0,3") const {
        return "cd '" + dir + "' && KSZ_COM1=" + line + " '" + KSZ + "' 1 115200 " + args +
               " 3>&1 >'" + base + "/" + tag + ".txt' 2>&1; echo \\$? >'" + base + "/" + tag +
               ".code'";
    }
    void expect_same(const std::string& name) const {
        EXPECT_TRUE(slurp(in() + "/" + name) == slurp(out() + "/" + name)) << name;
        EXPECT_EQ(fs::file_size(in() + "/" + name), fs::file_size(out() + "/" + name)) << name;
        EXPECT_EQ(mtime_of(in() + "/" + name), mtime_of(out() + "/" + name)) << name;
    }
    ScratchDir scratch{"ksz-ymp"};
    std::string base;
};

// lrzsz's sb streams when answered "G": an empty file, a text, 4 MiB of random bytes and a long
// mixed-case name arrive byte for byte, cut to their announced sizes, with their dates.
TEST_F(KszRun, ReceivesABatchFromSb) {
    if (!have("sb")) GTEST_SKIP() << "lrzsz's sb is not installed";
    const std::string long_name = "A Long Mixed-Case Name, Well Past Eight Dot Three.Data";
    make("empty.txt", 0, 1);
    std::ofstream(out() + "/text.txt", std::ios::binary) << "plain text\r\nsecond line\n";
    make("random.bin", 4u << 20, 2);
    make(long_name, 3333, 3);
    std::string files;
    for (const char* f : {"empty.txt", "text.txt", "random.bin"})
        files += " '" + out() + "/" + f + "'";
    files += " '" + out() + "/" + long_name + "'";
    std::string cmd = "cd '" + in() + "' && KSZ_COM1=\"exec:sb" + files + "\" '" + KSZ +
                      "' 1 115200 RG >'" + base + "/r.txt' 2>&1";
    EXPECT_EQ(sh(cmd, 120), 0) << slurp(base + "/r.txt");
    for (const char* f : {"empty.txt", "random.bin"})
        expect_same(f);
    EXPECT_TRUE(slurp(in() + "/text.txt") == slurp(out() + "/text.txt"));
    expect_same(long_name);
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(in()))
        entries += e.is_regular_file();
    EXPECT_EQ(entries, 4u);
    std::string screen = slurp(base + "/r.txt");
    EXPECT_NE(screen.find("Ending Transfer Session..."), std::string::npos) << screen;
    // The last file's size as blocks of 1024 bytes: 3333 bytes are four blocks.
    EXPECT_NE(screen.find("Filesize: 4096"), std::string::npos) << screen;
}

// sb offering a name under which the receive directory holds an entry that is not a plain file of
// its own (a link, a second name of an outside file, a FIFO, a directory): the run ends as for a
// file that cannot be created, and nothing in the whole scratch tree changes.
TEST_F(KszRun, EntriesThatAreNotPlainFilesAreNeverWrittenThrough) {
    if (!have("sb")) GTEST_SKIP() << "lrzsz's sb is not installed";
    for (const traps::Trap& t : traps::ALL) {
        SCOPED_TRACE(t.label);
        TearDown();
        SetUp();
        ASSERT_TRUE(traps::plant(t, base, in()));
        std::ofstream(out() + "/" + t.offered, std::ios::binary) << "hostile data\n";
        traps::Tree before = traps::tree(base);
        std::string cmd = "cd '" + in() + "' && KSZ_COM1=\"exec:sb '" + out() + "/" + t.offered +
                          "'\" '" + KSZ + "' 1 115200 RG >'" + base + "/r.txt' 2>&1";
        EXPECT_EQ(sh(cmd, 60), 1) << slurp(base + "/r.txt");
        traps::Tree after = traps::tree(base);
        after.erase("r.txt");
        before.erase("r.txt");
        EXPECT_EQ(after, before);
    }
}

// A scripted sender offering names that would leave the directory or hold control bytes: each
// file goes to RECEIVE.$$$ in the receive directory instead.
TEST_F(KszRun, HostileNamesFromASenderEndUpAsTheDefaultName) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        std::string cmd = "cd '" + in() + "' && KSZ_COM1=fd:" + std::to_string(sv[1]) + " '" + KSZ +
                          "' 1 115200 RG >'" + base + "/r.txt' 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(sv[1]);
    int fd = sv[0];
    auto wait_for = [&](uint8_t want) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return false;
            uint8_t b;
            if (read(fd, &b, 1) != 1) return false;
            if (b == want) return true;
        }
    };
    auto put = [&](const Bytes& b) { return write(fd, b.data(), b.size()) == ssize_t(b.size()); };
    const std::vector<std::string> names = {"..", "../..", "sub/..", "esc\x1b[2J", "c:"};
    for (size_t i = 0; i < names.size(); i++) {
        std::string data = "hostile " + std::to_string(i);
        ASSERT_TRUE(wait_for('G'));
        ASSERT_TRUE(
            put(make_block(SOH, 0, info_text(names[i], std::to_string(data.size())), true)));
        ASSERT_TRUE(wait_for('G'));
        ASSERT_TRUE(put(cat({data_blocks(data, {128}, true), Bytes{EOT}})));
        ASSERT_TRUE(wait_for(ACK));
    }
    ASSERT_TRUE(wait_for('G'));
    ASSERT_TRUE(put(make_block(SOH, 0, Bytes(128, 0), true)));
    ASSERT_TRUE(wait_for('G'));
    close(fd);
    EXPECT_EQ(wait_child(pid, 30), 0) << slurp(base + "/r.txt");
    EXPECT_EQ(slurp(in() + "/RECEIVE.$$$"), "hostile " + std::to_string(names.size() - 1));
    std::vector<std::string> seen;
    for (auto& e : fs::directory_iterator(base))
        seen.push_back(e.path().filename());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"in", "out", "r.txt"}));
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(in()))
        entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u);
}

// Twenty files from empty to 64 MiB and a little (past the 16-bit block counts), KSZ to KSZ.
TEST_F(KszRun, TwentyFilesKszToKszOverASocketPair) {
    const std::vector<size_t> sizes = {0,        1,        127,       128,     129,
                                       896,      897,      1000,      1024,    2500,
                                       2944,     3000,     65536,     100000,  1u << 20,
                                       3u << 20, 8u << 20, 16u << 20, 1234567, (64u << 20) + 100};
    std::string names;
    for (size_t i = 0; i < sizes.size(); i++) {
        std::string n = "f" + std::to_string(i) + ".bin";
        make(n, sizes[i], static_cast<uint32_t>(i + 10), 645453000 + 2 * static_cast<int64_t>(i));
        names += " " + n;
    }
    std::string cmd = "'" + RELAY + "' --quiet -a \"exec:" + side(out(), "SG" + names, "s") +
                      "\" -b \"exec:" + side(in(), "RG", "r") + "\"";
    EXPECT_EQ(sh(cmd, 240), 0);
    EXPECT_EQ(read_code(base + "/s.code"), 0) << slurp(base + "/s.txt");
    EXPECT_EQ(read_code(base + "/r.code"), 0) << slurp(base + "/r.txt");
    for (size_t i = 0; i < sizes.size(); i++)
        expect_same("f" + std::to_string(i) + ".bin");
}

// The receiver on a raw pty (its line is its terminal), the sender on a socket.
TEST_F(KszRun, KszToKszWithTheReceiverOnAPty) {
    const std::vector<size_t> sizes = {0, 5000, 200000, 1u << 20, 4u << 20};
    std::string names;
    for (size_t i = 0; i < sizes.size(); i++) {
        std::string n = "p" + std::to_string(i) + ".dat";
        make(n, sizes[i], static_cast<uint32_t>(i + 50));
        names += " " + n;
    }
    std::string cmd = "'" + RELAY + "' --quiet -a \"exec:" + side(out(), "SG" + names, "s") +
                      "\" -b \"ptyexec:" + side(in(), "RG", "r", "fd:0,0") + "\"";
    EXPECT_EQ(sh(cmd, 240), 0);
    EXPECT_EQ(read_code(base + "/s.code"), 0) << slurp(base + "/s.txt");
    EXPECT_EQ(read_code(base + "/r.code"), 0) << slurp(base + "/r.txt");
    for (size_t i = 0; i < sizes.size(); i++)
        expect_same("p" + std::to_string(i) + ".dat");
}

// The line is cut in the middle of the second file: both sides end with exit code 1, the first
// file is complete and the second holds what arrived, a prefix of it.
TEST_F(KszRun, CutLineEndsBothSidesAndKeepsWhatArrived) {
    make("c1.bin", 300000, 70);
    make("c2.bin", 600000, 71);
    make("c3.bin", 1000, 72);
    std::string cmd = "'" + RELAY + "' --quiet --ab cut=650000 -a \"exec:" +
                      side(out(), "SG c1.bin c2.bin c3.bin", "s") +
                      "\" -b \"exec:" + side(in(), "RG", "r") + "\"";
    sh(cmd, 120);
    EXPECT_EQ(read_code(base + "/s.code"), 1) << slurp(base + "/s.txt");
    EXPECT_EQ(read_code(base + "/r.code"), 1) << slurp(base + "/r.txt");
    expect_same("c1.bin");
    std::string part = slurp(in() + "/c2.bin");
    std::string whole = slurp(out() + "/c2.bin");
    EXPECT_GT(part.size(), 200000u);
    EXPECT_LT(part.size(), whole.size());
    EXPECT_TRUE(whole.compare(0, part.size(), part) == 0);
    EXPECT_FALSE(fs::exists(in() + "/c3.bin"));
    EXPECT_NE(slurp(base + "/r.txt").find("Lost carrier"), std::string::npos)
        << slurp(base + "/r.txt");
}

} // namespace
