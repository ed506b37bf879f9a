// What a board learns from a ZMODEM run: the exit code for each way a run ends, the KSZ_LOG line
// of each file, and that a peer on a line the board holds open hears when ksz is told to stop.
#include <sys/socket.h>

#include "process_helpers.h"

namespace {

const std::string ksz = KSZ_BINARY;

class Outcome : public ::testing::Test {
  protected:
    ScratchDir dir;

    void SetUp() override {
        if (which("rz").empty() || which("sz").empty()) GTEST_SKIP() << "lrzsz is not installed";
        std::filesystem::create_directory(dir / "out");
    }

    Finished run_ksz(const std::string& mode, std::vector<std::string> files,
                     const std::string& com1, const std::string& cwd,
                     std::vector<std::string> env = {}) {
        SpawnSpec s;
        s.argv = {ksz, "1", "115200", mode};
        for (auto& f : files)
            s.argv.push_back(f);
        s.env = env;
        s.env.push_back("KSZ_COM1=" + com1);
        s.cwd = cwd;
        return run_program(s, 60000);
    }
};

struct ExitCase {
    const char* name;
    const char* mode;
    int code;
};

class ExitCodes : public Outcome, public ::testing::WithParamInterface<ExitCase> {};

// Every case sets up its own files and peer; the table says only what the run must answer.
TEST_P(ExitCodes, TellIfEveryFileArrived) {
    const ExitCase& c = GetParam();
    std::string name = c.name;
    write_file(dir / "a.bin", random_bytes(40000, 11));
    write_file(dir / "big.bin", random_bytes(3000000, 12));
    std::vector<std::string> files = {"a.bin"};
    std::string com1;
    std::string cwd = dir.path;
    std::string rz = "exec:cd " + (dir / "out") + " && rz -q 2>/dev/null";
    if (name == "sent") {
        com1 = rz;
    } else if (name == "skipped by the receiver") {
        write_file(dir / "out/a.bin", "kept");
        com1 = rz;
    } else if (name == "file too large") {
        write_file(dir / "huge.bin", "");
        std::filesystem::resize_file(dir / "huge.bin", 5ull << 30);
        files = {"huge.bin"};
        com1 = rz;
    } else if (name == "receiver vanished") {
        com1 = "exec:true";
    } else if (name == "receiver cancels") {
        com1 = "exec:printf '\\030\\030\\030\\030\\030\\030\\030\\030\\030\\030'; sleep 5";
    } else if (name == "received") {
        com1 = "exec:sz -q " + (dir / "a.bin");
        cwd = dir / "out";
    } else if (name == "sender vanished before a file") {
        com1 = "exec:true";
        cwd = dir / "out";
    } else if (name == "file cannot be created") {
        std::filesystem::create_directory(dir / "out/a.bin");
        com1 = "exec:sz -q " + (dir / "a.bin");
        cwd = dir / "out";
    }
    ASSERT_FALSE(com1.empty()) << name;
    Finished f = run_ksz(c.mode, c.mode[0] == 'S' ? files : std::vector<std::string>{}, com1, cwd,
                         {"KSZ_PACE=1"});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, c.code) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Zmodem, ExitCodes,
    ::testing::Values(ExitCase{"sent", "SZ", 0}, ExitCase{"skipped by the receiver", "SZ", 0},
                      ExitCase{"file too large", "SZ", 1}, ExitCase{"receiver vanished", "SZ", 1},
                      ExitCase{"receiver cancels", "SZ", 1}, ExitCase{"received", "RZ", 0},
                      ExitCase{"sender vanished before a file", "RZ", 1},
                      ExitCase{"file cannot be created", "RZ", 1}),
    [](const auto& param_info) {
        std::string n = param_info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

std::vector<std::vector<std::string>> fields_of(const std::string& log) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines_of(log)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, '\t');)
            fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

TEST_F(Outcome, LogHasOneLinePerFile) {
    std::string a = random_bytes(50000, 13);
    write_file(dir / "a.bin", a);
    write_file(dir / "c.bin", random_bytes(2000, 14));
    write_file(dir / "out/c.bin", "kept"); // rz refuses it
    write_file(dir / "huge.bin", "");
    std::filesystem::resize_file(dir / "huge.bin", 5ull << 30);
    write_file(dir / "log", "earlier line\n");
    Finished f = run_ksz("SZ", {"a.bin", "c.bin", "b.bin", "huge.bin"},
                         "exec:cd " + (dir / "out") + " && rz -q 2>/dev/null", dir.path,
                         {"KSZ_LOG=" + (dir / "log")});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(read_file(dir / "out/a.bin"), a);
    auto rows = fields_of(read_file(dir / "log"));
    ASSERT_EQ(rows.size(), 5u) << read_file(dir / "log");
    EXPECT_EQ(rows[0], std::vector<std::string>{"earlier line"}); // appended, not replaced
    struct Want {
        const char* result;
        const char* bytes;
        const char* name;
    };
    // The missing file is told while the batch is gathered, before anything moves.
    const Want want[] = {{"failed: not found", "0", "b.bin"},
                         {"ok", "50000", "a.bin"},
                         {"skipped", "0", "c.bin"},
                         {"failed: Can't send file of 4 GiB or more", "0", "huge.bin"}};
    for (size_t i = 0; i < 4; ++i) {
        const auto& r = rows[i + 1];
        ASSERT_EQ(r.size(), 7u) << i;
        EXPECT_EQ(r[0].size(), 19u) << r[0]; // YYYY-MM-DD HH:MM:SS
        EXPECT_EQ(r[1], "SZ");
        EXPECT_EQ(r[2], want[i].result);
        EXPECT_EQ(r[3], want[i].bytes);
        EXPECT_NE(r[4].find('.'), std::string::npos) << r[4]; // seconds with hundredths
        EXPECT_EQ(r[6], want[i].name);
    }
}

TEST_F(Outcome, LogOfAReceptionNamesThePathReceived) {
    std::string a = random_bytes(30000, 15);
    write_file(dir / "a.bin", a);
    Finished f = run_ksz("RZ", {}, "exec:sz -q " + (dir / "a.bin"), dir / "out",
                         {"KSZ_LOG=" + (dir / "log")});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    auto rows = fields_of(read_file(dir / "log"));
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 7u);
    EXPECT_EQ(rows[0][1], "RZ");
    EXPECT_EQ(rows[0][2], "ok");
    EXPECT_EQ(rows[0][3], "30000");
    EXPECT_EQ(rows[0][6], "a.bin");
}

TEST_F(Outcome, LogThatCannotBeWrittenIsOnlyAWarning) {
    std::string a = random_bytes(20000, 16);
    write_file(dir / "a.bin", a);
    Finished f = run_ksz("SZ", {"a.bin"}, "exec:cd " + (dir / "out") + " && rz -q 2>/dev/null",
                         dir.path, {"KSZ_LOG=" + (dir / "no/such/dir/log")});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(read_file(dir / "out/a.bin"), a);
    EXPECT_NE(f.err.find("cannot write the transfer log"), std::string::npos) << f.err;
}

// A sender killed mid-file says nothing: the line closing is all ksz learns, and it is told as
// lost carrier, on the screen and in the log.
TEST_F(Outcome, SenderKilledMidFileExitsOne) {
    write_file(dir / "big.bin", random_bytes(3000000, 18));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[1], F_SETFD, FD_CLOEXEC); // the peer gets it as its stdin and stdout only
    SpawnSpec peer;
    peer.argv = {which("sz"), "-q", dir / "big.bin"};
    peer.stdin_fd = sv[1];
    peer.stdout_fd = sv[1];
    Child p = spawn(peer);
    SpawnSpec k;
    k.argv = {ksz, "1", "115200", "RZ"};
    k.env = {"KSZ_COM1=fd:" + std::to_string(sv[0]), "KSZ_PACE=1", "KSZ_LOG=" + (dir / "log")};
    k.cwd = dir / "out";
    Child c = spawn(k);
    close(sv[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(p.pid, SIGKILL);
    finish(p, 5000);
    close(sv[1]);
    Finished f = finish(c, 30000);
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 1);
    auto rows = fields_of(read_file(dir / "log"));
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 7u);
    // The line closing mid-file is the carrier, not bad data.
    EXPECT_EQ(rows[0][2], "failed: Lost carrier") << rows[0][2];
    EXPECT_NE(f.out.find("  Last Error: Lost carrier"), std::string::npos) << f.out;
    EXPECT_GT(std::stoul(rows[0][3]), 0u);
    EXPECT_EQ(rows[0][6], "big.bin");
}

TEST_F(Outcome, PatternThatMatchesNothingIsLoggedAsNotFound) {
    write_file(dir / "a.bin", random_bytes(2000, 19));
    Finished f =
        run_ksz("SZ", {"none*.zip", "a.bin"}, "exec:cd " + (dir / "out") + " && rz -q 2>/dev/null",
                dir.path, {"KSZ_LOG=" + (dir / "log")});
    ASSERT_TRUE(f.exited) << f.err;
    auto rows = fields_of(read_file(dir / "log"));
    ASSERT_EQ(rows.size(), 2u) << read_file(dir / "log");
    EXPECT_EQ(rows[0][2], "failed: not found");
    EXPECT_EQ(rows[0][6], "none*.zip");
    EXPECT_EQ(rows[1][2], "ok");
}

// A received file's line tells what it did to a local file of its name, in an eighth field:
// nothing for a new file, "replaced" for one written over, "resumed at N" for remains finished.
// KSZ_PROTECT=1 keeps every complete file that is there and still finishes the remains.
TEST_F(Outcome, ReceivedFileTellsWhatItDidToALocalFile) {
    const std::string offered = random_bytes(40000, 20);
    const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    write_file(dir / "f.bin", offered);
    std::filesystem::last_write_time(dir / "f.bin", stamp);
    const struct {
        const char* label;
        const char* local;   // "": none, "old": an older other file, "complete" (older, shorter),
                             // "remains": the offer's first 10000 bytes with its stamp
        bool resume = false; // sz --resume
        bool protect = false;
        const char* result;
        const char* note;
        bool received = false; // the file ends up as offered
    } cases[] = {
        {.label = "new", .local = "", .result = "ok", .note = "", .received = true},
        {.label = "replaced", .local = "old", .result = "ok", .note = "replaced", .received = true},
        {.label = "remains resumed",
         .local = "remains",
         .resume = true,
         .result = "ok",
         .note = "resumed at 10000",
         .received = true},
        {.label = "protected: newer offer",
         .local = "old",
         .protect = true,
         .result = "skipped: exists",
         .note = ""},
        {.label = "protected: resume of a complete file",
         .local = "complete",
         .resume = true,
         .protect = true,
         .result = "skipped: exists",
         .note = ""},
        {.label = "protected: remains still resumed",
         .local = "remains",
         .resume = true,
         .protect = true,
         .result = "ok",
         .note = "resumed at 10000",
         .received = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directory(dir / "out");
        std::filesystem::remove(dir / "log");
        std::string local_data;
        std::string local = c.local;
        if (local == "old" || local == "complete") {
            local_data = random_bytes(local == "old" ? 50000 : 1000, 21);
            write_file(dir / "out/f.bin", local_data);
            std::filesystem::last_write_time(dir / "out/f.bin", stamp - std::chrono::hours(24));
        } else if (local == "remains") {
            write_file(dir / "out/f.bin", offered.substr(0, 10000));
            std::filesystem::last_write_time(dir / "out/f.bin", stamp);
        }
        std::vector<std::string> env = {"KSZ_LOG=" + (dir / "log")};
        if (c.protect) env.push_back("KSZ_PROTECT=1");
        Finished f = run_ksz(
            "RZ", {}, "exec:sz -q " + std::string(c.resume ? "--resume " : "") + (dir / "f.bin"),
            dir / "out", env);
        ASSERT_TRUE(f.exited) << f.err;
        EXPECT_EQ(f.code, 0);
        std::string log = read_file(dir / "log");
        auto rows = fields_of(log);
        ASSERT_EQ(rows.size(), 1u) << log;
        EXPECT_EQ(rows[0][2], c.result) << log;
        EXPECT_EQ(rows[0][6], "f.bin") << log;
        // The eighth field is there even when empty.
        EXPECT_EQ(log, lines_of(log)[0].substr(0, log.rfind('\t')) + "\t" + c.note + "\n");
        EXPECT_EQ(read_file(dir / "out/f.bin"), c.received ? offered : local_data);
    }
}

// An upload named as a pattern is stored under a name that is none, and logged under it.
TEST_F(Outcome, UploadNamedAsAPatternArrivesWithUnderscores) {
    std::filesystem::create_directory(dir / "src");
    write_file(dir / "src/*.*", "pattern-named");
    Finished f = run_ksz("RZ", {}, "exec:cd " + (dir / "src") + " && sz -q '*.*'", dir / "out",
                         {"KSZ_LOG=" + (dir / "log")});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(read_file(dir / "out/_._"), "pattern-named");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"),
                            std::filesystem::directory_iterator()),
              1);
    auto rows = fields_of(read_file(dir / "log"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][6], "_._");
}

// YMODEM-G cannot skip a file: with KSZ_PROTECT=1 an offer of one that is there ends the
// reception and leaves it as it was; without, it is replaced and the log says so.
TEST_F(Outcome, YmodemReceptionReplacesOnlyWhenNotProtected) {
    const std::string offered = random_bytes(30000, 23);
    write_file(dir / "f.bin", offered);
    for (bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "protected" : "not protected");
        const std::string local = random_bytes(500, 24);
        write_file(dir / "out/f.bin", local);
        std::filesystem::remove(dir / "log");
        std::vector<std::string> env = {"KSZ_LOG=" + (dir / "log")};
        if (protect) env.push_back("KSZ_PROTECT=1");
        Finished f = run_ksz(
            "RG", {}, "exec:KSZ_LOG= KSZ_COM1=fd:0,1 " + ksz + " 1 115200 SG " + (dir / "f.bin"),
            dir / "out", env);
        ASSERT_TRUE(f.exited) << f.err;
        EXPECT_EQ(f.code, protect ? 1 : 0);
        std::string log = read_file(dir / "log");
        auto rows = fields_of(log);
        ASSERT_EQ(rows.size(), 1u) << log;
        EXPECT_EQ(rows[0][1], "RG");
        EXPECT_EQ(rows[0][2], protect ? "skipped: exists" : "ok") << log;
        if (!protect) {
            ASSERT_EQ(rows[0].size(), 8u) << log;
            EXPECT_EQ(rows[0][7], "replaced");
        }
        EXPECT_EQ(read_file(dir / "out/f.bin"), protect ? local : offered);
    }
}

// What the log holds of a run that ends mid-file: a failed YMODEM-G send counts the blocks that
// went, and a signal writes the file's line with the signal's name before the program ends.
TEST_F(Outcome, RunEndedMidFileLogsWhatCrossed) {
    write_file(dir / "big.bin", random_bytes(3000000, 22));
    const struct {
        const char* label;
        const char* mode;
        int signal_to_ksz; // 0: the peer is killed instead
        const char* result;
    } cases[] = {
        {.label = "YMODEM-G receiver killed",
         .mode = "SG",
         .signal_to_ksz = 0,
         .result = "failed: Lost carrier"},
        {.label = "SIGTERM receiving",
         .mode = "RZ",
         .signal_to_ksz = SIGTERM,
         .result = "failed: SIGTERM"},
        {.label = "SIGHUP receiving",
         .mode = "RZ",
         .signal_to_ksz = SIGHUP,
         .result = "failed: SIGHUP"},
        {.label = "SIGINT sending",
         .mode = "SZ",
         .signal_to_ksz = SIGINT,
         .result = "failed: SIGINT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directory(dir / "out");
        std::filesystem::remove(dir / "log");
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[1], F_SETFD, FD_CLOEXEC);
        std::string mode = c.mode;
        SpawnSpec peer;
        if (mode == "SG")
            peer.argv = {ksz, "1", "115200", "RG"};
        else if (mode == "RZ")
            peer.argv = {which("sz"), "-q", dir / "big.bin"};
        else
            peer.argv = {which("rz"), "-q"};
        peer.env = {"KSZ_COM1=fd:0,1"};
        peer.cwd = dir / "out";
        peer.stdin_fd = peer.stdout_fd = sv[1];
        Child p = spawn(peer);
        SpawnSpec k;
        k.argv = {ksz, "1", "115200", mode};
        if (mode[0] == 'S') k.argv.push_back(dir / "big.bin");
        k.env = {"KSZ_COM1=fd:" + std::to_string(sv[0]), "KSZ_PACE=1", "KSZ_LOG=" + (dir / "log")};
        k.cwd = mode[0] == 'R' ? dir / "out" : dir.path;
        Child kc = spawn(k);
        close(sv[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // well into the file
        Finished fk;
        if (c.signal_to_ksz != 0) {
            kill(kc.pid, c.signal_to_ksz);
            fk = finish(kc, 10000);
            kill(p.pid, SIGKILL);
            finish(p, 5000);
            close(sv[1]);
        } else {
            kill(p.pid, SIGKILL);
            finish(p, 5000);
            close(sv[1]);
            fk = finish(kc, 30000);
        }
        ASSERT_TRUE(fk.exited) << fk.err;
        EXPECT_EQ(fk.code, c.signal_to_ksz != 0 ? 3 : 1);
        std::string log = read_file(dir / "log");
        auto rows = fields_of(log);
        ASSERT_EQ(rows.size(), 1u) << log;
        EXPECT_EQ(rows[0][2], c.result) << log;
        EXPECT_GT(std::stoul(rows[0][3]), 0u) << log;
        EXPECT_LT(std::stoul(rows[0][3]), 3000000u) << log;
    }
}

// The board keeps the line: the peer sees no end of file when ksz goes, only what ksz sent.
class HeldLine : public Outcome, public ::testing::WithParamInterface<int> {};

TEST_P(HeldLine, SignalMidFileEndsThePeer) {
    const int signo = GetParam();
    for (const char* mode : {"RZ", "SZ"}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove_all(dir / "out");
        std::filesystem::create_directory(dir / "out");
        write_file(dir / "big.bin", random_bytes(3000000, 17));
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[1], F_SETFD, FD_CLOEXEC);
        fcntl(sv[1], F_SETFD, FD_CLOEXEC); // the peer gets it as its stdin and stdout only
        SpawnSpec peer;
        bool receiving = mode[0] == 'R';
        peer.argv = receiving ? std::vector<std::string>{which("sz"), "-q", dir / "big.bin"}
                              : std::vector<std::string>{which("rz"), "-q"};
        peer.cwd = dir / "out";
        peer.stdin_fd = sv[1];
        peer.stdout_fd = sv[1];
        Child p = spawn(peer);
        SpawnSpec k;
        k.argv = {ksz, "1", "115200", mode};
        if (!receiving) k.argv.push_back("big.bin");
        k.env = {"KSZ_COM1=fd:" + std::to_string(sv[0]), "KSZ_PACE=1"};
        k.cwd = receiving ? dir / "out" : dir.path;
        Child c = spawn(k);
        close(sv[0]); // sv[1] stays open here, as the board holds the caller's line
        // Paced at 115200 bit/s the file takes minutes: after a second it is well under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(c.pid, signo);
        Finished fk = finish(c, 10000);
        auto stopped = std::chrono::steady_clock::now();
        Finished fp = finish(p, 5000);
        double peer_after =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        close(sv[1]);
        ASSERT_TRUE(fk.exited);
        EXPECT_EQ(fk.code, 3);
        EXPECT_FALSE(fp.timed_out) << "the peer never heard that ksz stopped";
        EXPECT_LT(peer_after, 2.5);
        // What arrived stays (rz, on its side, removes a broken file); a fault ends the program
        // without touching the files, so what waited to be written is not there.
        if (receiving && signo != SIGSEGV) {
            EXPECT_GT(std::filesystem::file_size(dir / "out/big.bin"), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldLine, ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGSEGV),
                         [](const auto& param_info) {
                             return "signal_" + std::to_string(param_info.param);
                         });

} // namespace
