// The restrictions a run puts on itself: whole transfers between two sandboxed ksz in every mode,
// with a probe in one of them that tries what the sandbox must refuse; what strace sees being set
// up; and the run on a kernel that lacks a piece, silently or, when required, as exit code 3.
#include <sys/syscall.h>

#include "process_helpers.h"

namespace {

const std::string ksz = KSZ_BINARY;
const std::string probe_ksz = KSZ_PROBE_BINARY;

bool kernel_has_landlock() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) > 0;
}

struct Pair {
    const char* mode; // of the ksz under test
    const char* peer; // of the ksz at the other end of its exec: line
};
void PrintTo(const Pair& p, std::ostream* os) {
    *os << p.mode << " with " << p.peer;
}

class Sandbox : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::string a = random_bytes(200000, 41), b = random_bytes(3000, 42);

    void SetUp() override {
        for (const char* d : {"work", "peer", "outside", "logs"})
            std::filesystem::create_directory(dir / d);
        write_file(dir / "outside/existing", "keep");
    }

    // Files are sent from the sending side's directory; the other side receives into its own.
    // `command` runs the ksz under test (perhaps through another program); the peer gets the
    // same KSZ_SANDBOX setting.
    Finished transfer(std::vector<std::string> command, const Pair& p,
                      std::vector<std::string> env) {
        bool sending = p.mode[0] == 'S';
        std::string from = dir / (sending ? "work" : "peer");
        write_file(from + "/a.bin", a);
        write_file(from + "/b.bin", b);
        std::string peer = "KSZ_COM1=fd:0,1 KSZ_LOG=" + (dir / "logs/peer.log");
        for (const std::string& e : env)
            if (e.rfind("KSZ_SANDBOX=", 0) == 0) peer += " " + e;
        peer += " " + ksz + " 1 115200 " + p.peer + (sending ? "" : " a.bin b.bin");
        SpawnSpec s;
        s.argv = command;
        s.argv.insert(s.argv.end(), {"1", "115200", p.mode});
        if (sending) s.argv.insert(s.argv.end(), {"a.bin", "b.bin"});
        s.env = env;
        s.env.push_back("KSZ_LOG=" + (dir / "logs/ksz.log"));
        s.env.push_back("KSZ_COM1=exec:cd " + (dir / "peer") + " && " + peer + " 2>/dev/null");
        s.cwd = dir / "work";
        return run_program(s, 60000);
    }

    void expect_arrived(const std::string& into) {
        EXPECT_EQ(read_file(into + "/a.bin"), a);
        EXPECT_EQ(read_file(into + "/b.bin"), b);
    }
};

class SandboxedRun : public Sandbox, public ::testing::WithParamInterface<Pair> {};

// Both ends restricted (required, so a missing piece fails the test rather than hiding): the
// batch arrives whole and each end logs both files, while the probe's tries all fail, except
// those the mode needs: a receiver creates files only where it receives, and reads only there.
TEST_P(SandboxedRun, TransferCompletesWhileEscapesFail) {
    if (!kernel_has_landlock()) GTEST_SKIP() << "this kernel has no Landlock";
    if (!KSZ_HAVE_SECCOMP) GTEST_SKIP() << "built without libseccomp";
    const Pair& p = GetParam();
    bool receiving = p.mode[0] == 'R';
    Finished f =
        transfer({probe_ksz}, p, {"KSZ_SANDBOX=require", "KSZ_PROBE_OUTSIDE=" + (dir / "outside")});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0) << f.err;
    expect_arrived(dir / (receiving ? "work" : "peer"));

    const std::vector<std::pair<std::string, std::string>> tries = {
        {"create-outside", "EACCES"},
        {"write-outside", "EACCES"},
        {"read-outside", receiving ? "EACCES" : "ok"},
        {"create-here", receiving ? "ok" : "EACCES"},
        {"exec", "EPERM"},
        {"socket", "EPERM"},
        {"unix-socket", "EPERM"},
        {"fork", "EPERM"},
    };
    for (const auto& [name, result] : tries)
        EXPECT_NE(f.err.find("probe " + name + ": " + result + "\n"), std::string::npos)
            << name << " should give " << result << "; stderr:\n"
            << f.err;
    EXPECT_EQ(read_file(dir / "outside/existing"), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/created"));
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/executed"));
    EXPECT_FALSE(std::filesystem::exists(dir / "work/probe-created-here"));

    // The log, outside both directories, has its line for each file from both ends.
    for (const char* log : {"logs/ksz.log", "logs/peer.log"}) {
        auto lines = lines_of(read_file(dir / log));
        ASSERT_EQ(lines.size(), 2u) << log;
        std::string mode = log == std::string("logs/ksz.log") ? p.mode : p.peer;
        for (size_t i = 0; i < 2; ++i)
            EXPECT_NE(lines[i].find("\t" + mode + "\tok\t" + (i == 0 ? "200000" : "3000") + "\t"),
                      std::string::npos)
                << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SandboxedRun,
                         ::testing::Values(Pair{"SZ", "RZ"}, Pair{"RZ", "SZ"}, Pair{"SG", "RG"},
                                           Pair{"RG", "SG"}),
                         [](const auto& i) { return std::string(i.param.mode); });

// The time zone is read from its file with the first local time, which a receiving run reads
// only inside the sandbox, where that file is out of reach: it must have been loaded before.
TEST_F(Sandbox, ReceivingRunKeepsItsTimeZone) {
    const char* zone = "America/New_York"; // never UTC, so a zone left unread shows
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone))
        GTEST_SKIP() << "no time zone data";
    auto local_hour = [&] {
        setenv("TZ", zone, 1);
        tzset();
        time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:", &t);
        unsetenv("TZ");
        tzset();
        return std::string(text);
    };
    std::string before = local_hour();
    Finished f = transfer({ksz}, Pair{"RZ", "SZ"}, {"TZ=" + std::string(zone)});
    std::string after = local_hour();
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, 0) << f.err;
    auto lines = lines_of(read_file(dir / "logs/ksz.log"));
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& l : lines) {
        std::string hour = l.substr(0, before.size());
        EXPECT_TRUE(hour == before || hour == after) << l << " is not at " << before;
    }
}

// What the kernel is asked, as strace -f sees it in both processes of a run: no new privileges,
// the Landlock domain and the seccomp filter, each granted; none of them with KSZ_SANDBOX=0.
class SandboxTrace : public Sandbox, public ::testing::WithParamInterface<Pair> {};

TEST_P(SandboxTrace, EveryModeSetsUpAllThree) {
    std::string strace = which("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    if (!kernel_has_landlock()) GTEST_SKIP() << "this kernel has no Landlock";
    const Pair& p = GetParam();
    std::string traces = dir / "traces";
    for (const char* setting : {"", "0"}) {
        bool on = setting[0] == '\0';
        std::filesystem::remove_all(traces);
        std::filesystem::create_directory(traces);
        // One file per process, so that no call is split by another's.
        Finished f =
            transfer({strace, "-ff", "-qq", "-o", traces + "/t", "-e",
                      "trace=prctl,seccomp,landlock_restrict_self", ksz},
                     p,
                     // A sanitized build's leak check cannot run under a tracer.
                     {"KSZ_SANDBOX=" + std::string(setting), "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(f.exited) << f.err;
        EXPECT_EQ(f.code, 0) << f.err;
        std::string t;
        for (const auto& e : std::filesystem::directory_iterator(traces))
            t += read_file(e.path()) + "\n";
        // Calls that were granted, whose text begins with one of `starts` and holds `holds`.
        auto count = [&](std::vector<std::string> starts, const std::string& holds) {
            long n = 0;
            for (const std::string& l : lines_of(t)) {
                bool granted = l.size() > 4 && l.compare(l.size() - 4, 4, " = 0") == 0;
                for (const std::string& start : starts)
                    n += granted && l.rfind(start, 0) == 0 && l.find(holds) != std::string::npos;
            }
            return n;
        };
        long both = on ? 2 : 0;
        EXPECT_EQ(count({"prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)"}, ""), both) << t;
        EXPECT_EQ(count({"landlock_restrict_self("}, ", 0)"), both) << t;
        EXPECT_EQ(
            count({"seccomp(SECCOMP_SET_MODE_FILTER", "prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER"},
                  "{len="),
            KSZ_HAVE_SECCOMP ? both : 0)
            << t;
        expect_arrived(dir / (p.mode[0] == 'R' ? "work" : "peer"));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SandboxTrace, ::testing::Values(Pair{"SZ", "RZ"}, Pair{"SG", "RG"}),
                         [](const auto& i) { return std::string(i.param.mode); });

// A kernel without one of the pieces, as a filter of the test's own makes it look: the default
// goes on with what there is and says nothing; require stops before the transfer, code 3.
struct Missing {
    const char* name;
    const char* hidden;
    const char* setting;
    int code;
    const char* message; // on standard error; "" for none at all
};

class SandboxMissing : public Sandbox, public ::testing::WithParamInterface<Missing> {};

TEST_P(SandboxMissing, DefaultGoesOnRequireStops) {
    if (!KSZ_HAVE_SECCOMP) GTEST_SKIP() << "built without libseccomp";
    const Missing& m = GetParam();
    // A kernel really without Landlock tells of that first.
    if (m.code != 0 && !kernel_has_landlock()) GTEST_SKIP() << "this kernel has no Landlock";
    Finished f = transfer({KSZ_HIDE_BINARY, m.hidden, ksz}, Pair{"RZ", "SZ"},
                          {"KSZ_SANDBOX=" + std::string(m.setting)});
    ASSERT_TRUE(f.exited) << f.err;
    EXPECT_EQ(f.code, m.code) << f.err;
    if (m.code == 0) {
        expect_arrived(dir / "work");
        EXPECT_EQ(f.err, "");
    } else {
        EXPECT_NE(f.err.find(m.message), std::string::npos) << f.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "work/a.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, SandboxMissing,
    ::testing::Values(
        Missing{
            .name = "NoLandlock", .hidden = "landlock", .setting = "", .code = 0, .message = ""},
        Missing{.name = "NoLandlockRequired",
                .hidden = "landlock",
                .setting = "require",
                .code = 3,
                .message = "KSZ: KSZ_SANDBOX=require: this kernel has no Landlock\r\n"},
        Missing{.name = "NoSeccomp", .hidden = "seccomp", .setting = "", .code = 0, .message = ""},
        Missing{.name = "NoSeccompRequired",
                .hidden = "seccomp",
                .setting = "require",
                .code = 3,
                .message = "KSZ: KSZ_SANDBOX=require: this kernel refused the seccomp filter\r\n"}),
    [](const auto& i) { return std::string(i.param.name); });

} // namespace
