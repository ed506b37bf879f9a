// A reception that broke off is finished by the next offer of the same file: cut at several
// points and in several ways, then offered again by sz --resume, a plain sz and ksz itself; the
// file must end up byte for byte the original. A complete file and a newer local one stay.
#include <sys/socket.h>
#include <utime.h>

#include "process_helpers.h"

namespace {

// Drives real transfers over local descriptors and compares what reaches the receiving directory
// with a generated original. The fixture gives each test its own source file and an empty "out"
// directory. cut() leaves a partial file there, left() measures it, and receive_again() runs a
// fresh reception in the same directory, so the file on disk is what links the two runs. The order
// matters: cut, measure, then offer again.
const std::string ksz = KSZ_BINARY;

enum Cut { SENDER_KILLED, RECEIVER_SIGKILL, RECEIVER_SIGTERM, RECEIVER_SIGHUP };
enum Again { SZ_RESUME, SZ_PLAIN, KSZ_SEND };

class Resume : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::string original;

    void SetUp() override {
        if (which("rz").empty() || which("sz").empty()) GTEST_SKIP() << "lrzsz is not installed";
        std::filesystem::create_directory(dir / "out");
        original = random_bytes(120000, 21);
        write_file(dir / "f.bin", original);
        // Comes after the write, which would set the time to now. An hour in the past leaves this
        // file older than a local one stamped an hour ahead, two hours apart.
        set_age(dir / "f.bin", -3600);
    }

    static void set_age(const std::string& path, int seconds_from_now) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                                   std::chrono::seconds(seconds_from_now));
    }

    // A paced reception by ksz from sender_argv, broken after `ms` by the cut.
    void cut(Cut how, int ms, std::vector<std::string> sender_argv) {
        int sv[2];
        // A failed assertion here returns from cut() only, not from the test that called it.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Keeps ksz, spawned second, from inheriting the sender's end, which would hide the
        // sender's death from it. The sender still gets the socket, since dup2 clears the flag on
        // its descriptors 0 and 1. sv[0] stays inheritable because ksz is given it by number.
        fcntl(sv[1], F_SETFD, FD_CLOEXEC);
        SpawnSpec peer;
        peer.argv = sender_argv;
        peer.stdin_fd = sv[1];
        peer.stdout_fd = sv[1];
        Child p = spawn(peer);
        SpawnSpec k;
        k.argv = {ksz, "1", "115200", sender_argv[0] == which("sb") ? "RG" : "RZ"};
        k.env = {"KSZ_COM1=fd:" + std::to_string(sv[0]), "KSZ_PACE=1"};
        k.cwd = dir / "out";
        Child c = spawn(k);
        close(sv[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        switch (how) {
        case SENDER_KILLED:
            kill(p.pid, SIGKILL);
            break;
        case RECEIVER_SIGKILL:
            kill(c.pid, SIGKILL);
            break;
        case RECEIVER_SIGTERM:
            kill(c.pid, SIGTERM);
            break;
        case RECEIVER_SIGHUP:
            kill(c.pid, SIGHUP);
            break;
        }
        if (how == SENDER_KILLED) {
            finish(p, 5000);
            // The test's copy is the last one of the sender's end. Until it is closed ksz sees no
            // end of file, so this must come before waiting for ksz.
            close(sv[1]);
            finish(c, 30000);
        } else {
            finish(c, 10000);
            // The sender inherited a copy of sv[0] as well, so the receiver's death does not hang
            // up its line and it has to be killed.
            kill(p.pid, SIGKILL);
            finish(p, 5000);
            close(sv[1]);
        }
    }

    Finished receive_again(Again how) {
        std::string f = dir / "f.bin";
        std::string com1;
        if (how == SZ_RESUME) com1 = "exec:sz -q --resume " + f;
        if (how == SZ_PLAIN) com1 = "exec:sz -q " + f;
        // The assignment inside the command gives the sending ksz descriptors 0 and 1 as its line,
        // in place of the receiver's own KSZ_COM1.
        if (how == KSZ_SEND) com1 = "exec:KSZ_COM1=fd:0,1 " + ksz + " 1 115200 SZ " + f;
        SpawnSpec s;
        s.argv = {ksz, "1", "115200", "RZ"};
        s.env = {"KSZ_COM1=" + com1};
        s.cwd = dir / "out";
        return run_program(s, 60000);
    }

    uintmax_t left() {
        std::error_code e;
        uintmax_t n = std::filesystem::file_size(dir / "out/f.bin", e);
        // A missing file counts as 0, like an empty one, so a check for more than 0 covers both.
        return e ? 0 : n;
    }
};

TEST_F(Resume, BrokenReceptionIsFinishedByTheNextOffer) {
    struct Case {
        Cut how;
        int ms;
        std::vector<Again> again;
    };
    // A killed receiver leaves only what it had written: past its first 32 KiB at 4 s.
    const Case cuts[] = {{SENDER_KILLED, 700, {SZ_RESUME, SZ_PLAIN, KSZ_SEND}},
                         {SENDER_KILLED, 2500, {SZ_RESUME, SZ_PLAIN, KSZ_SEND}},
                         {RECEIVER_SIGKILL, 4000, {SZ_RESUME}},
                         {RECEIVER_SIGTERM, 1500, {SZ_PLAIN}},
                         {RECEIVER_SIGHUP, 1500, {KSZ_SEND}}};
    for (const Case& c : cuts) {
        for (Again again : c.again) {
            // The enums print as numbers: cut 1 is RECEIVER_SIGKILL, and offer 2 is KSZ_SEND.
            SCOPED_TRACE("cut " + std::to_string(c.how) + " at " + std::to_string(c.ms) +
                         " ms, offered again by " + std::to_string(again));
            // The previous round completed the file, so each offer needs a new cut from nothing.
            std::filesystem::remove(dir / "out/f.bin");
            cut(c.how, c.ms, {which("sz"), "-q", dir / "f.bin"});
            uintmax_t prefix = left();
            // Both bounds prove that the cut fell inside the transfer; otherwise the second run
            // would show nothing about resuming.
            ASSERT_GT(prefix, 0u);
            ASSERT_LT(prefix, original.size());
            // Compared inside EXPECT_TRUE so that a failure does not print up to 120000 random
            // bytes.
            EXPECT_TRUE(read_file(dir / "out/f.bin") ==
                        original.substr(0, static_cast<size_t>(prefix)));
            Finished f = receive_again(again);
            ASSERT_TRUE(f.exited) << f.err;
            EXPECT_EQ(f.code, 0) << f.out;
            EXPECT_TRUE(read_file(dir / "out/f.bin") == original) << "prefix " << prefix;
        }
    }
}

TEST_F(Resume, CompleteFileIsSkippedAndANewerOneKept) {
    Finished first = receive_again(SZ_PLAIN);
    ASSERT_TRUE(first.exited);
    ASSERT_TRUE(read_file(dir / "out/f.bin") == original);
    // Equal contents alone would also fit a second full reception, so the message and the
    // unchanged time are checked too.
    auto stamp = std::filesystem::last_write_time(dir / "out/f.bin");
    Finished again = receive_again(SZ_PLAIN);
    ASSERT_TRUE(again.exited);
    EXPECT_EQ(again.code, 0);
    EXPECT_NE(again.out.find("Skipping this file!"), std::string::npos);
    EXPECT_TRUE(read_file(dir / "out/f.bin") == original);
    EXPECT_EQ(std::filesystem::last_write_time(dir / "out/f.bin"), stamp);

    // Shorter than the offer, but newer: the local file wins, even against a resume offer.
    write_file(dir / "out/f.bin", "local and newer");
    set_age(dir / "out/f.bin", 3600);
    for (Again how : {SZ_PLAIN, SZ_RESUME}) {
        Finished f = receive_again(how);
        ASSERT_TRUE(f.exited);
        EXPECT_EQ(f.code, 0);
        EXPECT_EQ(read_file(dir / "out/f.bin"), "local and newer");
    }
}

TEST_F(Resume, BrokenYmodemReceptionIsReceivedAgainByTheNextBatch) {
    if (which("sb").empty()) GTEST_SKIP() << "sb is not installed";
    // With sb as the sender, cut() starts ksz in mode RG instead of RZ.
    cut(SENDER_KILLED, 1200, {which("sb"), "-q", dir / "f.bin"});
    uintmax_t prefix = left();
    ASSERT_GT(prefix, 0u);
    ASSERT_LT(prefix, original.size());
    SpawnSpec s;
    s.argv = {ksz, "1", "115200", "RG"};
    s.env = {"KSZ_COM1=exec:sb -q " + (dir / "f.bin")};
    s.cwd = dir / "out";
    Finished f = run_program(s, 60000);
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    EXPECT_TRUE(read_file(dir / "out/f.bin") == original);
}

} // namespace
