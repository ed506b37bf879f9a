// The line-fault relay itself: pacing, cut, seeded faults, stall, the far program's exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Steady clock, so a change of the system time cannot distort an interval; only differences
// between two calls mean anything.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct RelayRun {
    int status = -1; // exit status, or -1 when it had to be killed
    double secs = 0;
};

// Runs the relay with `args` under /bin/sh, stdin from `in_path` and stderr to `report_path`;
// kills it after `limit_s`.
RelayRun run_relay(const std::string& args, const std::string& in_path, double limit_s = 20) {
    // The shell does the parsing, so a quoted far command in args reaches the relay as one
    // argument. in_path must hold no single quote.
    std::string cmd = std::string(KSZ_RELAY) + " " + args + " < '" + in_path + "'";
    double t0 = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        // Leading its own process group lets the timeout reach the shell and whatever it started,
        // not just the shell.
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        // _exit skips the parent's exit handlers and buffered output, which the forked copy also
        // holds.
        _exit(127);
    }
    RelayRun r;
    int st = 0;
    // Polling with WNOHANG every 2 ms keeps the time limit enforceable, at the cost of a slightly
    // late r.secs.
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (now_s() - t0 > limit_s) {
            // A negative pid signals the whole group. The blocking waitpid after it reaps the
            // shell, and status keeps its -1.
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
            r.secs = now_s() - t0;
            return r;
        }
        usleep(2000);
    }
    r.secs = now_s() - t0;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The fixed seed makes every run use the same bytes. The temporary stream closes at the end of its
// statement, so the file is complete before a relay opens it.
void write_random(const fs::path& p, size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<char> d(n);
    for (auto& c : d)
        c = char(g());
    std::ofstream(p, std::ios::binary).write(d.data(), std::streamsize(n));
}

// One value from the relay's closing report, e.g. "ab_flip".
long long report_value(const fs::path& report, const std::string& key) {
    std::ifstream f(report);
    std::string line;
    std::getline(f, line);
    // The leading space and the "=" keep "cut" from matching inside a longer key such as "ab_cut".
    // They are the 2 added below: for " ab_flip=412" at offset 0, parsing starts at 0 + 7 + 2, the
    // "4". Only the first line is searched, and a missing key gives -1.
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return -1;
    return std::stoll(line.substr(at + key.size() + 2));
}

class Relay : public ::testing::Test {
  protected:
    // Must stay declared before dir, which is initialised from its path.
    ScratchDir scratch{"ksz_relay_test"};
    fs::path dir = scratch.path;
    void SetUp() override { ASSERT_FALSE(scratch.path.empty()); }
    std::string p(const char* name) const { return (dir / name).string(); }
};

// Both directions paced at once: bytes go out through the relay to an echo and come back.
// The last byte returns after n * 10 / rate seconds (plus one byte time for the turn-around).
TEST_F(Relay, PacesEachDirectionToItsBitRate) {
    // Sizes are chosen so each case takes about a second: 11520 * 10 / 115200 = 1 and 960 * 10 /
    // 9600 = 1.
    struct Case {
        const char* which;
        double rate;
        size_t bytes;
    } cases[] = {{"--both", 115200, 11520}, {"--ab", 9600, 960}, {"--ba", 9600, 960}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        char rate[64];
        std::snprintf(rate, sizeof rate, "rate=%g", c.rate);
        double t0 = now_s();
        pid_t pid = fork();
        if (pid == 0) {
            dup2(sv[1], 0);
            dup2(sv[1], 1);
            // A copy of the parent's end left open here would keep the relay from seeing end of
            // file when the parent closes its own.
            close(sv[0]);
            execl(KSZ_RELAY, KSZ_RELAY, "--quiet", c.which, rate, "--", "cat",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(sv[1]);
        // One loop both writes and reads, so neither call may block: a stuck write would leave the
        // echo unread.
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        std::vector<uint8_t> out(c.bytes, 'x'), back;
        size_t sent = 0;
        while (back.size() < c.bytes && now_s() - t0 < 10) {
            // POLLOUT is asked for only while bytes remain; a writable socket would otherwise wake
            // poll at once and make the loop spin.
            pollfd pf{sv[0], short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
            poll(&pf, 1, 50);
            if (sent < out.size() && (pf.revents & POLLOUT)) {
                ssize_t w = write(sv[0], out.data() + sent, out.size() - sent);
                if (w > 0) sent += size_t(w);
            }
            uint8_t buf[4096];
            ssize_t n = read(sv[0], buf, sizeof buf);
            if (n > 0) back.insert(back.end(), buf, buf + n);
        }
        double elapsed = now_s() - t0;
        // Closing comes before waitpid because the end of file on its input is what tells the
        // relay to finish.
        close(sv[0]);
        int st;
        waitpid(pid, &st, 0);
        // The third character is 'b' in "--both" and "--ba", which get the extra byte time, and
        // 'a' in "--ab": 961 * 10 / 9600 is about 1.001 s against 1 s.
        double expected = double(c.bytes + (c.which[2] == 'b' ? 1 : 0)) * 10 / c.rate;
        EXPECT_EQ(back, out);
        EXPECT_GT(elapsed, expected * 0.98);
        EXPECT_LT(elapsed, expected * 1.15); // a loaded machine may wake the relay late
    }
}

TEST_F(Relay, CutsTheLinkAfterNBytesAndPassesTheExitStatusOn) {
    write_random(p("in"), 100000, 1);
    RelayRun r = run_relay(
        "--report " + p("rep") + " --ab cut=1000 -- 'cat > " + p("out") + "; exit 3'", p("in"));
    EXPECT_EQ(r.status, 3);
    auto in = read_file(p("in")), out = read_file(p("out"));
    // Fatal on a mismatch, because the comparison below walks as many bytes of in as out holds.
    ASSERT_EQ(out.size(), 1000u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    EXPECT_EQ(report_value(p("rep"), "cut"), 1);
    EXPECT_EQ(report_value(p("rep"), "ab_out"), 1000);
}

// The same seed flips the same bits; every flip is counted; the rate is what was asked.
TEST_F(Relay, SeededFlipsAreReproducibleAndCounted) {
    const size_t n = 400000;
    write_random(p("in"), n, 2);
    // Each run writes the same report file, so its count is read before the next run starts.
    auto flip_run = [&](int seed, const char* out) {
        RelayRun r = run_relay("--quiet --report " + p("rep") + " --seed " + std::to_string(seed) +
                                   " --ab flip=1e-3 -- 'cat > " + p(out) + "'",
                               p("in"));
        EXPECT_EQ(r.status, 0);
        return report_value(p("rep"), "ab_flip");
    };
    long long f1 = flip_run(7, "o1");
    long long f2 = flip_run(7, "o2");
    long long f3 = flip_run(8, "o3");
    auto in = read_file(p("in")), o1 = read_file(p("o1")), o2 = read_file(p("o2")),
         o3 = read_file(p("o3"));
    ASSERT_EQ(o1.size(), n);
    ASSERT_EQ(o3.size(), n);
    EXPECT_EQ(o1, o2);
    EXPECT_EQ(f1, f2);
    EXPECT_NE(o1, o3);
    long long differing = 0, one_bit = 0;
    for (size_t i = 0; i < n; ++i) {
        // XOR leaves the changed bits. x & (x - 1) clears the lowest one, so zero means a single
        // flip: 0x10 gives 0, 0x11 gives 0x10.
        uint8_t x = in[i] ^ o1[i];
        differing += x != 0;
        one_bit += x != 0 && (x & (x - 1)) == 0;
    }
    EXPECT_EQ(differing, f1);
    EXPECT_EQ(one_bit, differing);
    EXPECT_GT(f1, 320); // 400 expected; five standard deviations either way
    EXPECT_LT(f1, 500);
    EXPECT_GT(f3, 320);
    EXPECT_LT(f3, 500);
}

TEST_F(Relay, DropsInsertsAndFlipsAtGivenOffsets) {
    const size_t n = 200000;
    write_random(p("in"), n, 3);
    RelayRun r = run_relay("--quiet --report " + p("rep") +
                               " --ab drop=1e-3,noise=2e-3,start=1000 -- 'cat > " + p("out") + "'",
                           p("in"));
    EXPECT_EQ(r.status, 0);
    // Faults start at offset 1000, so 199000 bytes are exposed: about 199 drops and 398 insertions
    // are expected, and the bounds below leave room around both.
    long long drops = report_value(p("rep"), "ab_drop"), noise = report_value(p("rep"), "ab_noise");
    auto in = read_file(p("in")), out = read_file(p("out"));
    EXPECT_EQ(static_cast<long long>(out.size()), static_cast<long long>(n) - drops + noise);
    EXPECT_GT(drops, 120);
    EXPECT_LT(drops, 290);
    EXPECT_GT(noise, 300);
    EXPECT_LT(noise, 500);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 1000, out.begin())) << "start= not honoured";

    // Explicit offsets count from zero and involve no chance: exactly bytes 0, 5 and 128 come out
    // with their lowest bit changed.
    RelayRun r2 = run_relay("--quiet --ab at=0:5:128 -- 'cat > " + p("out2") + "'", p("in"));
    EXPECT_EQ(r2.status, 0);
    auto out2 = read_file(p("out2"));
    ASSERT_EQ(out2.size(), n);
    // ASSERT stops at the first wrong byte instead of reporting up to 200000 of them.
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(out2[i] ^ in[i], (i == 0 || i == 5 || i == 128) ? 1 : 0) << i;
}

TEST_F(Relay, StallHoldsTheLineThenPassesEverything) {
    write_random(p("in"), 50000, 4);
    // The stall comes after 1000 bytes and lasts 0.4 s, hence the lower time bound; the data must
    // still arrive whole and in order.
    RelayRun r = run_relay("--quiet --report " + p("rep") + " --ab stall=1000:0.4 -- 'cat > " +
                               p("out") + "'",
                           p("in"));
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.secs, 0.4);
    EXPECT_LT(r.secs, 3.0);
    EXPECT_EQ(read_file(p("out")), read_file(p("in")));
    EXPECT_EQ(report_value(p("rep"), "ab_stall"), 1);
}

// A hex header as a ZMODEM receiver sends it: "**", ZDLE, "B", type and ZP0..ZP3 in hex, CRC-16.
std::string hex_header(uint8_t type, uint8_t zf0) {
    // The flag byte ZF0 travels in the last position, ZP3, so the three bytes before it are zero.
    uint8_t bytes[5] = {type, 0, 0, 0, zf0};
    uint16_t crc = 0;
    for (uint8_t b : bytes) {
        // CRC-16 with polynomial 0x1021, starting from zero, highest bit first, over the binary
        // bytes and not their hex text.
        crc ^= uint16_t(b << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    char text[32];
    // The literal is split after \x18 because "B" is a hex digit and would be read as part of the
    // escape. The text is 21 characters, so it fits with its terminator.
    std::snprintf(text, sizeof text,
                  "**\x18"
                  "B%02x000000%02x%04x\r\n\x11",
                  type, zf0, crc);
    return text;
}

// The ZRINIT rewrites: CRC-32 capability cleared, escape-all wish set, or both, with the CRC
// written anew; other headers pass as they came.
TEST_F(Relay, RewritesZrinitCapabilities) {
    const std::string zrqinit = hex_header(0x00, 0x23);
    // In ZF0, 0x20 is the CRC-32 capability and 0x40 the escape-all wish: 0x23 becomes 0x03, 0x63,
    // or 0x43 with both.
    struct Case {
        const char* options;
        uint8_t zf0_out;
    } cases[] = {{"zrinit16=1", 0x03}, {"zrinitesc=1", 0x63}, {"zrinit16=1,zrinitesc=1", 0x43}};
    for (const Case& c : cases) {
        // The plain text before the ZRINIT and the ZRQINIT after it, which carries the same 0x23,
        // show that only the ZRINIT is touched.
        std::ofstream(p("in"), std::ios::binary) << "noise" << hex_header(0x01, 0x23) << zrqinit;
        RelayRun r = run_relay(
            std::string("--quiet --ab ") + c.options + " -- 'cat > " + p("out") + "'", p("in"));
        EXPECT_EQ(r.status, 0);
        auto out = read_file(p("out"));
        // hex_header computes the expected CRC afresh, so a rewritten flag byte with the old CRC
        // would fail here.
        EXPECT_EQ(std::string(out.begin(), out.end()),
                  "noise" + hex_header(0x01, c.zf0_out) + zrqinit)
            << c.options;
    }
}

} // namespace
