// KSZ to KSZ: `ksz 1 115200 SZ files...` and `ksz 1 115200 RZ` as two processes over a socket
// pair and over a pty; every file arrives byte for byte and both status screens are drawn.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <termios.h>

#include "receive_process.h"

namespace {

using namespace rxp;

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t LARGEST = 8u << 20; // the sanitizers cost ten times the time
#else
constexpr size_t LARGEST = 64u << 20;
#endif

// The two vectors run in parallel: names[i] belongs to contents[i].
struct Batch {
    std::vector<std::string> names;
    std::vector<std::string> contents;
};

// The sizes include empty and one-byte files and values on either side of 1024 and 65536. Seeds
// depend only on the index, so contents repeat from run to run.
Batch twenty_files() {
    const size_t sizes[] = {0,     1,       2,       127,     1024,    1025,    4096,
                            10000, 65535,   65536,   100000,  300000,  1 << 20, 3000000,
                            777,   2 << 20, 5 << 20, 8 << 20, 9 << 20, LARGEST};
    Batch b;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        // Three name styles take turns: 0 gives File0.BIN, 1 a long name with spaces, 2
        // plain2.txt.
        std::string name = (i % 3 == 0)   ? "File" + std::to_string(i) + ".BIN"
                           : (i % 3 == 1) ? "a Longer Mixed-Case Name number " + std::to_string(i)
                                          : "plain" + std::to_string(i) + ".txt";
        // The cap matters in the sanitizer build, where the 9 MiB entry shrinks to 8 MiB.
        std::string content = random_bytes(std::min(sizes[i], LARGEST), 100 + unsigned(i));
        if (i == 7) // a file of control characters, the bytes that need escaping
            for (size_t k = 0; k < content.size(); ++k)
                content[k] = static_cast<char>(k % 32);
        b.names.push_back(name);
        b.contents.push_back(std::move(content));
    }
    return b;
}

// The parameter picks the link: false for a socket pair, true for a pty.
class KszToKszTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (access(KSZ_BINARY, X_OK) != 0) GTEST_SKIP() << "no ksz binary";
        ASSERT_FALSE(scratch.path.empty());
        root = scratch.path;
        ASSERT_EQ(mkdir((root + "/src").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/dst").c_str(), 0755), 0);
    }
    void TearDown() override {
        // Still -1 when the test was skipped or ran over the socket pair.
        if (pty_slave >= 0) close(pty_slave);
    }
    ScratchDir scratch{"ksz-k2k"};
    std::string root;
    int pty_slave = -1;
};

} // namespace

TEST_P(KszToKszTest, TwentyFilesArriveWhole) {
    bool over_pty = GetParam();
    Batch batch = twenty_files();
    std::vector<std::string> sender = {KSZ_BINARY, "1", "115200", "SZ"};
    for (size_t i = 0; i < batch.names.size(); ++i) {
        std::string p = root + "/src/" + batch.names[i];
        // Each file gets its own time, two seconds after the one before, so a time set on the
        // wrong file shows up.
        write_file(p, batch.contents[i], 1500000000 + 2 * time_t(i));
        sender.push_back(p);
    }

    std::string receiver_line, sender_line;
    // These are the descriptors spawn is given for each child, matching the number in its fd:
    // line. Over the pty the receiver opens the slave by path, so its entry stays -1.
    int receiver_keep = -1, sender_keep = -1;
    int close_after[2] = {-1, -1};
    if (over_pty) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // ptsname returns a static buffer, so the name is copied at once. The slave can be opened
        // only after unlockpt.
        std::string slave = ptsname(master);
        // Raw before either side speaks, and held open by the test so the master never reads
        // as hung up while the receiver opens its end.
        pty_slave = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(pty_slave, 0);
        termios t;
        ASSERT_EQ(tcgetattr(pty_slave, &t), 0);
        // Raw mode turns off echo, line editing and newline translation, which would alter binary
        // data or send it back to its sender.
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(pty_slave, TCSANOW, &t), 0);
        receiver_line = slave;
        sender_line = "fd:" + std::to_string(master);
        sender_keep = master;
        close_after[0] = master;
    } else {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        receiver_line = "fd:" + std::to_string(sv[0]);
        sender_line = "fd:" + std::to_string(sv[1]);
        receiver_keep = sv[0];
        sender_keep = sv[1];
        close_after[0] = sv[0];
        close_after[1] = sv[1];
    }
    pid_t rz = spawn({KSZ_BINARY, "1", "115200", "RZ"}, root + "/dst", -1, root + "/rz.out",
                     {"KSZ_COM1=" + receiver_line}, receiver_keep);
    pid_t sz = spawn(sender, root + "/src", -1, root + "/sz.out", {"KSZ_COM1=" + sender_line},
                     sender_keep);
    // Done only after both spawns, since the children inherit these descriptors. A copy kept here
    // would hide one side's exit from the other.
    for (int fd : close_after)
        if (fd >= 0) close(fd);

    // The sender's wait spans the whole transfer; the receiver then gets 30 seconds to wind up.
    // The screens are read once both waits are over.
    int sent = wait_child(sz, 240);
    int received = wait_child(rz, 30);
    std::string rz_screen = read_file(root + "/rz.out");
    std::string sz_screen = read_file(root + "/sz.out");
    EXPECT_EQ(sent, 0) << sz_screen;
    EXPECT_EQ(received, 0) << rz_screen;
    for (size_t i = 0; i < batch.names.size(); ++i) {
        std::string p = root + "/dst/" + batch.names[i];
        // A wrong size or a missing file stops the test here, before the contents are compared.
        ASSERT_EQ(size_of(p), off_t(batch.contents[i].size())) << batch.names[i];
        // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of binary data,
        // as EXPECT_EQ would try to do.
        EXPECT_TRUE(read_file(p) == batch.contents[i]) << batch.names[i];
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1500000000 + 2 * time_t(i)) << batch.names[i];
    }
    // Both screens were drawn: the titles, and the last file on the receiver's.
    EXPECT_NE(rz_screen.find("Zmodem Receive"), std::string::npos) << rz_screen;
    // The last name is the long one ending in 19, so this also checks that a name with spaces
    // reaches the screen unbroken.
    EXPECT_NE(rz_screen.find(batch.names.back()), std::string::npos) << rz_screen;
    EXPECT_NE(sz_screen.find("Zmodem Transmit"), std::string::npos) << sz_screen;
    EXPECT_NE(rz_screen.find("KSZ Exit"), std::string::npos);
}

// The generator gives readable test names ending in /SocketPair and /Pty; without it googletest
// would number them 0 and 1.
INSTANTIATE_TEST_SUITE_P(Links, KszToKszTest, ::testing::Values(false, true),
                         [](const auto& param_info) {
                             return param_info.param ? "Pty" : "SocketPair";
                         });
