// Whole ZMODEM runs of the ksz binary against lrzsz: the batch loop, skips, failures and the exit
// codes, read from the final screen and the received files.
#include "common/receive_traps.h"
#include "process_helpers.h"

namespace {

const std::string ksz = KSZ_BINARY;

class ZmodemRun : public ::testing::Test {
  protected:
    ScratchDir dir;

    void SetUp() override {
        if (which("rz").empty() || which("sz").empty()) GTEST_SKIP() << "lrzsz is not installed";
        std::filesystem::create_directory(dir / "out");
    }

    // ksz sending from dir to rz working in dir/out; rz's own exit code lands in dir/rz.rc.
    Finished send(std::vector<std::string> files) {
        SpawnSpec s;
        s.argv = {ksz, "1", "115200", "SZ"};
        for (auto& f : files)
            s.argv.push_back(f);
        s.env = {"KSZ_COM1=exec:cd " + (dir / "out") + " && rz -q 2>/dev/null; echo $? > " +
                 (dir / "rz.rc")};
        s.cwd = dir.path;
        return run_program(s, 60000);
    }

    std::string rz_code() {
        std::string rc = read_file(dir / "rz.rc");
        while (!rc.empty() && rc.back() == '\n')
            rc.pop_back();
        return rc;
    }

    static std::string row(const Finished& f, int r) {
        auto lines = lines_of(f.out);
        return r <= static_cast<int>(lines.size()) ? lines[static_cast<size_t>(r - 1)] : "";
    }
};

TEST_F(ZmodemRun, MissingFileIsLeftOutOfTheBatch) {
    std::string a = random_bytes(50000, 1), c = random_bytes(3000, 3);
    write_file(dir / "a.bin", a);
    write_file(dir / "c.bin", c);
    Finished f = send({"a.bin", "b.bin", "c.bin"});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(rz_code(), "0");
    EXPECT_EQ(read_file(dir / "out/a.bin"), a);
    EXPECT_EQ(read_file(dir / "out/c.bin"), c);
    EXPECT_FALSE(std::filesystem::exists(dir / "out/b.bin"));
    EXPECT_EQ(row(f, 3).substr(60), " 1. a.bin");
    EXPECT_EQ(row(f, 4).substr(59), "\u25BA 2. c.bin");
    EXPECT_LE(row(f, 5).size(), 58u); // nothing more in the panel
    EXPECT_EQ(row(f, 13), "  Byte Count: Done!");
}

TEST_F(ZmodemRun, ReceiverSkipsTheFirstAndTheSecondStillGoes) {
    std::string a = random_bytes(20000, 4), b = random_bytes(20000, 5);
    write_file(dir / "a.bin", a);
    write_file(dir / "b.bin", b);
    write_file(dir / "out/a.bin", "kept"); // rz protects what is there
    Finished f = send({"a.bin", "b.bin"});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(rz_code(), "0");
    EXPECT_EQ(read_file(dir / "out/a.bin"), "kept");
    EXPECT_EQ(read_file(dir / "out/b.bin"), b);
    EXPECT_EQ(row(f, 10), "    Filename: b.bin");
    EXPECT_EQ(row(f, 13), "  Byte Count: Done!");
}

TEST_F(ZmodemRun, EmptyListOnlyEndsTheBatch) {
    Finished f = send({"none.bin"});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(row(f, 8).substr(0, 15), "Zmodem Transmit");
    EXPECT_EQ(row(f, 10), "    Filename:");
    EXPECT_EQ(row(f, 13), "  Byte Count: Done!");
    EXPECT_LE(row(f, 3).size(), 58u); // an empty panel
}

TEST_F(ZmodemRun, FailedFileEndsTheBatchWithoutTheClosingExchange) {
    std::string a = random_bytes(10000, 6), c = random_bytes(10000, 7);
    write_file(dir / "a.bin", a);
    write_file(dir / "c.bin", c);
    write_file(dir / "huge.bin", "");
    std::filesystem::resize_file(dir / "huge.bin", 5ull << 30); // sparse; too large to send
    Finished f = send({"a.bin", "huge.bin", "c.bin"});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 1); // the batch did not arrive whole
    EXPECT_EQ(read_file(dir / "out/a.bin"), a);
    EXPECT_FALSE(std::filesystem::exists(dir / "out/c.bin"));
    EXPECT_EQ(row(f, 10), "    Filename: a.bin"); // refused before its announcement
    EXPECT_EQ(row(f, 15), "  Last Error: Can't send file of 4 GiB or more");
    EXPECT_EQ(f.out.find("Done!"), std::string::npos);
    EXPECT_NE(rz_code(), "0");
}

TEST_F(ZmodemRun, CancelFromTheReceiverGivesExitCodeOne) {
    write_file(dir / "a.bin", random_bytes(1000, 8));
    SpawnSpec s;
    s.argv = {ksz, "1", "115200", "SZ", "a.bin"};
    s.env = {"KSZ_COM1=exec:printf '\\030\\030\\030\\030\\030\\030\\030\\030\\030\\030'; sleep 5"};
    s.cwd = dir.path;
    Finished f = run_program(s, 30000);
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(row(f, 13), "  Byte Count: Cancelled by remote");
}

TEST_F(ZmodemRun, ReceiveABatchFromSz) {
    std::string a = random_bytes(60000, 9), b = "Mixed Case Name\n";
    write_file(dir / "a.bin", a);
    write_file(dir / "Read Me.txt", b);
    SpawnSpec s;
    s.argv = {ksz, "1", "115200", "RZ"};
    s.env = {"KSZ_COM1=exec:sz -q " + (dir / "a.bin") + " '" + (dir / "Read Me.txt") + "'"};
    s.cwd = dir / "out";
    Finished f = run_program(s, 60000);
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(read_file(dir / "out/a.bin"), a);
    EXPECT_EQ(read_file(dir / "out/Read Me.txt"), b);
    EXPECT_EQ(row(f, 8).substr(0, 14), "Zmodem Receive");
    EXPECT_EQ(row(f, 10), "    Filename: Read Me.txt");
    EXPECT_EQ(row(f, 11), "    Filesize: 16");
    EXPECT_EQ(row(f, 3).substr(60), " 1. a.bin");
    EXPECT_EQ(row(f, 4).substr(60), " 2. Read Me.txt");
    EXPECT_EQ(row(f, 13), "  Byte Count: Done!");
    EXPECT_EQ(row(f, 18), " Error Count:");
}

// Entries left in the receive directory (links to an outside file, a dangling link, one found
// without regard to case, a link to a directory, a second name of an outside file, a FIFO, a
// directory) each refuse the file sz offers under that name as one that cannot be created; the
// batch goes on, nothing in the whole scratch tree changes but the one file that arrives, and the
// exit code tells that not every file arrived.
TEST_F(ZmodemRun, ReceiveFromSzRefusesEntriesThatAreNotPlainFiles) {
    std::filesystem::create_directory(dir / "src");
    ASSERT_TRUE(traps::plant_all(dir.path, dir / "out"));
    std::string command = "exec:sz -q";
    for (const traps::Trap& t : traps::ALL) {
        write_file(dir / ("src/" + std::string(t.offered)),
                   "hostile data for " + std::string(t.offered));
        command += " " + (dir / ("src/" + std::string(t.offered)));
    }
    std::string next = random_bytes(30000, 21);
    write_file(dir / "src/next.bin", next);
    command += " " + (dir / "src/next.bin");
    traps::Tree before = traps::tree(dir.path);
    SpawnSpec s;
    s.argv = {ksz, "1", "115200", "RZ"};
    s.env = {"KSZ_COM1=" + command};
    s.cwd = dir / "out";
    Finished f = run_program(s, 60000);
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(read_file(dir / "out/next.bin"), next);
    traps::Tree after = traps::tree(dir.path);
    after.erase("out/next.bin");
    EXPECT_EQ(after, before);
    EXPECT_EQ(row(f, 10), "    Filename: next.bin");
    EXPECT_EQ(row(f, 13), "  Byte Count: Done!");
}

// Sending still follows a link: the target's data go out under the link's name.
TEST_F(ZmodemRun, SendingALinkSendsItsTarget) {
    std::string data = random_bytes(40000, 22);
    write_file(dir / "data.bin", data);
    std::filesystem::create_symlink("data.bin", dir / "link.zip");
    Finished f = send({"link.zip"});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(rz_code(), "0");
    EXPECT_EQ(read_file(dir / "out/link.zip"), data);
    EXPECT_EQ(row(f, 13), "  Byte Count: Done!");
}

} // namespace
