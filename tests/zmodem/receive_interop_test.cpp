// The receiver against Debian's lrzsz sz: the receive tool on COM1 in a scratch receive directory,
// with sz spawned by its exec: line (or, to cut the line, started by the test on a socket pair).
// Files are compared byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/socket.h>

#include "receive_process.h"

namespace {

using namespace rxp;

const char* const TOOL = KSZ_BUILD_DIR "/tests/tools/zm_receive_tool";
const char* const SZ = "/usr/bin/sz";

class SzInteropTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(SZ, X_OK) != 0) GTEST_SKIP() << "lrzsz sz is not installed";
        ASSERT_FALSE(scratch.path.empty());
        root = scratch.path;
        src = root + "/src";
        dst = root + "/dst";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    }

    void put(const std::string& dir, const std::string& name, const std::string& content,
             time_t mtime) {
        write_file(dir + "/" + name, content, mtime);
    }
    std::string get(const std::string& dir, const std::string& name) const {
        return read_file(dir + "/" + name);
    }
    bool present(const std::string& dir, const std::string& name) const {
        struct stat st;
        return stat((dir + "/" + name).c_str(), &st) == 0;
    }
    off_t size_of(const std::string& dir, const std::string& name) const {
        return rxp::size_of(dir + "/" + name);
    }

    // Starts the receive tool; sz sends `names` from src with `sz_flags`. Over an exec: line the
    // tool spawns sz itself; otherwise the test starts sz on a socket pair (and knows its pid).
    void start(const std::vector<std::string>& sz_flags, const std::vector<std::string>& names,
               const std::vector<std::string>& tool_flags = {}, bool over_exec = true,
               bool paced = false) {
        std::vector<std::string> tool = {TOOL, "-v"};
        tool.insert(tool.end(), tool_flags.begin(), tool_flags.end());
        std::vector<std::string> sz = {SZ, "-q"};
        sz.insert(sz.end(), sz_flags.begin(), sz_flags.end());
        for (const std::string& n : names)
            sz.push_back(src + "/" + n);
        std::vector<std::string> env;
        if (paced) env.push_back("KSZ_PACE=1");
        if (over_exec) {
            std::string command = "cd '" + src + "' &&";
            for (const std::string& a : sz)
                command += " '" + a + "'";
            command += " 2>>'" + root + "/sender.log'; echo $? > '" + root + "/sender.status'";
            env.push_back("KSZ_COM1=exec:" + command);
            receiver = spawn(tool, dst, -1, root + "/receiver.log", env);
            sender = -1;
            return;
        }
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        env.push_back("KSZ_COM1=fd:" + std::to_string(sv[0]));
        receiver = spawn(tool, dst, -1, root + "/receiver.log", env, sv[0]);
        sender = spawn(sz, src, sv[1], root + "/sender.log", {});
        close(sv[0]);
        close(sv[1]);
    }
    // Exit statuses; -1 for a side that overran its bound.
    void finish(int* receiver_status, int* sender_status, double bound = 120) {
        if (sender > 0) {
            *sender_status = wait_child(sender, bound);
            *receiver_status = wait_child(receiver, 30);
        } else {
            *receiver_status = wait_child(receiver, bound);
            std::string status = get(root, "sender.status");
            *sender_status = status.empty() ? -1 : std::atoi(status.c_str());
        }
    }
    std::string receiver_log() const { return get(root, "receiver.log"); }

    ScratchDir scratch{"ksz-sz"};
    std::string root, src, dst;
    pid_t receiver = -1, sender = -1;
};

} // namespace

TEST_F(SzInteropTest, BatchArrivesByteForByte) {
    const std::string long_name = "A Rather Long Mixed-Case Name Far Beyond Eight.Three.Data";
    struct F {
        std::string name, content;
    };
    const std::vector<F> files = {
        {"empty.dat", ""},
        {"notes.txt", "line one\nline two\r\nthree\n"},
        {"random.bin", random_bytes(4 << 20, 11)},
        {long_name, random_bytes(100000, 12)},
    };
    std::vector<std::string> names;
    for (const F& f : files) {
        put(src, f.name, f.content, 1500000000);
        names.push_back(f.name);
    }
    start({}, names);
    int rs, ss;
    finish(&rs, &ss);
    EXPECT_EQ(ss, 0);
    EXPECT_EQ(rs, 0) << receiver_log();
    for (const F& f : files) {
        ASSERT_TRUE(present(dst, f.name)) << f.name << "\n" << receiver_log();
        EXPECT_TRUE(get(dst, f.name) == f.content) << f.name;
        struct stat st;
        ASSERT_EQ(stat((dst + "/" + f.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1500000000) << f.name;
    }
}

// sz in text mode: the receiver turns LF into CR LF and keeps nothing from the first SUB on.
TEST_F(SzInteropTest, TextModeConvertsNewlines) {
    put(src, "text.txt",
        "alpha\nbeta\r\ngamma\n\x1a"
        "after the end\n",
        1500000000);
    start({"-a"}, {"text.txt"});
    int rs, ss;
    finish(&rs, &ss);
    EXPECT_EQ(ss, 0);
    EXPECT_EQ(rs, 0) << receiver_log();
    EXPECT_EQ(get(dst, "text.txt"), "alpha\r\nbeta\r\ngamma\r\n");
}

// sz escaping every control character, and a receiver asking for it from the start.
TEST_F(SzInteropTest, EscapeAllBothWays) {
    std::string controls;
    for (int i = 0; i < 4096; ++i)
        controls.push_back(static_cast<char>(i % 40)); // mostly control characters
    put(src, "ctl.bin", controls, 1500000000);
    put(src, "rnd.bin", random_bytes(300000, 13), 1500000000);
    for (bool receiver_asks : {false, true}) {
        SCOPED_TRACE(receiver_asks);
        remove_tree(dst);
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        start(receiver_asks ? std::vector<std::string>{} : std::vector<std::string>{"-e"},
              {"ctl.bin", "rnd.bin"},
              receiver_asks ? std::vector<std::string>{"-e"} : std::vector<std::string>{});
        int rs, ss;
        finish(&rs, &ss);
        EXPECT_EQ(ss, 0);
        EXPECT_EQ(rs, 0) << receiver_log();
        EXPECT_TRUE(get(dst, "ctl.bin") == controls);
        EXPECT_TRUE(get(dst, "rnd.bin") == get(src, "rnd.bin"));
    }
}

// With the driver's management 7 an existing file is taken only when it is older than the offer:
// an older partial file is resumed from its end; a newer one is skipped and the batch goes on.
TEST_F(SzInteropTest, ResumeOlderPartialAndSkipNewer) {
    const std::string whole = random_bytes(1 << 20, 14);
    put(src, "resume.bin", whole, 1500000000);
    put(src, "kept.bin", whole, 1500000000);
    put(src, "fresh.bin", "fresh", 1500000000);
    put(dst, "resume.bin", whole.substr(0, 300000), 1400000000);
    const std::string kept = whole.substr(0, 1000);
    put(dst, "kept.bin", kept, 1600000000);
    start({"-r"}, {"resume.bin", "kept.bin", "fresh.bin"});
    int rs, ss;
    finish(&rs, &ss);
    EXPECT_EQ(rs, 0) << receiver_log();
    EXPECT_TRUE(get(dst, "resume.bin") == whole);
    EXPECT_EQ(get(dst, "kept.bin"), kept);
    EXPECT_EQ(get(dst, "fresh.bin"), "fresh");
    std::string log = receiver_log();
    // The resumed file's data began at the partial length.
    EXPECT_NE(log.find("\n300000 CRC-32 "), std::string::npos) << log;
}

// Without resume: an older file is replaced, a newer one skipped, and the batch goes on.
TEST_F(SzInteropTest, OlderReplacedNewerSkipped) {
    put(src, "old.txt", "new content for old", 1500000000);
    put(src, "new.txt", "would overwrite", 1500000000);
    put(src, "third.txt", "third", 1500000000);
    put(dst, "old.txt", "stale", 1400000000);
    put(dst, "new.txt", "newer local", 1600000000);
    start({}, {"old.txt", "new.txt", "third.txt"});
    int rs, ss;
    finish(&rs, &ss);
    EXPECT_EQ(ss, 0);
    EXPECT_EQ(rs, 0) << receiver_log();
    EXPECT_EQ(get(dst, "old.txt"), "new content for old");
    EXPECT_EQ(get(dst, "new.txt"), "newer local");
    EXPECT_EQ(get(dst, "third.txt"), "third");
    EXPECT_NE(receiver_log().find(" -> skipping"), std::string::npos);
}

// The sender dies in the middle of a file: the receiver ends, leaving what arrived.
TEST_F(SzInteropTest, CutLineLeavesThePartialFile) {
    const std::string whole = random_bytes(4 << 20, 15);
    put(src, "big.bin", whole, 1500000000);
    // Paced at 115200 bit/s the file takes minutes, so the cut lands in the middle.
    start({}, {"big.bin"}, {"-s", "115200"}, false, true);
    wait_until([&] { return size_of(dst, "big.bin") >= 20000; }, 60);
    kill(sender, SIGKILL);
    int rs, ss;
    finish(&rs, &ss, 10);
    EXPECT_TRUE(rs == 0 || rs == 1) << rs << "\n" << receiver_log();
    std::string part = get(dst, "big.bin");
    EXPECT_GE(part.size(), 20000u);
    EXPECT_LT(part.size(), whole.size());
    EXPECT_TRUE(whole.compare(0, part.size(), part) == 0);
}
