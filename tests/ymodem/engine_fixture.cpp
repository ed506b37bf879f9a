/*
 * Sets up and tears down a test in which the engine has one end of a socket pair and the scripted
 * peer the other, all on virtual time. SetUp installs the port, starts a watchdog from the idle
 * call and moves into the scratch directory; TearDown undoes this. Progress reports go through
 * record_progress into the global report_log, which SetUp empties, so a test that makes several
 * engine calls finds their reports one after another unless it clears the log itself.
 */
#include "engine_fixture.h"

#include <random>

#include "common/power_on.h"

ReportLog report_log;

std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "{" << r.kind << ", \"" << r.text << "\", " << r.value << "}";
}

// The report is stored before the answer function runs, so that function already finds it in the
// log. The returned number is the engine's answer.
uint16_t record_progress(uint16_t kind, const char* text, uint32_t value) {
    Report r{kind, text, value};
    if (std::getenv("YM_TRACE"))
        std::fprintf(stderr, "%.3f %d %u %s\n", static_cast<double>(clock_now_ns()) / 1e9, kind,
                     value, text);
    report_log.reports.push_back(r);
    return report_log.answer ? report_log.answer(r) : 1;
}

namespace {
// Only the address matters: it is the key under which the idle device is registered and later
// removed.
int watchdog_ctx;
uint64_t watchdog_start;
} // namespace

void EngineTest::SetUp() {
    power_on(task_yield);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    uart_reset();
    uart_attach_fds(0, sv[0], sv[0]);
    ASSERT_EQ(port_install(0, 10240, 10240), 1);
    port_set_line(0, 8, 0, 1);
    peer_ = std::make_unique<ScriptPeer>(sv[1]);
    report_log = ReportLog{};
    watchdog_start = clock_now_ns();
    idle_register(IdleDevice{[](void*) {
                                 if (clock_now_ns() - watchdog_start > WATCHDOG_VIRTUAL_NS) {
                                     std::fputs("ymodem test watchdog: call ran too long\n",
                                                stderr);
                                     // Ends the whole process at once, so no later test runs
                                     // either.
                                     std::_Exit(99);
                                 }
                                 return false;
                             },
                             nullptr, &watchdog_ctx});
    // The directory belongs to the fixture object, so a test that calls TearDown and SetUp again
    // stays in the same one.
    ASSERT_FALSE(scratch_.path.empty());
    dir = scratch_.path;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir);
}

void EngineTest::TearDown() {
    idle_unregister(&watchdog_ctx);
    port_uninstall(0);
    peer_.reset();
    uart_reset();
    clock_use_virtual(false);
    std::filesystem::current_path(old_cwd_);
}

void EngineTest::write_file(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

std::string EngineTest::read_file(const std::string& name) const {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool EngineTest::exists(const std::string& name) const {
    return std::filesystem::exists(dir + "/" + name);
}

// The same seed gives the same bytes, so a test can compute its expected contents again.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

Bytes cancel_sequence() {
    return Bytes{0x18, 0x18, 0x18, 0x18, 0x18, 8, 8, 8, 8, 8};
}

size_t find_bytes(const Bytes& hay, const Bytes& needle, size_t from) {
    if (needle.empty() || hay.size() < needle.size()) return std::string::npos;
    for (size_t i = from; i + needle.size() <= hay.size(); i++) {
        if (std::equal(needle.begin(), needle.end(), hay.begin() + i)) return i;
    }
    return std::string::npos;
}

void EngineTest::settle_wire(size_t n) {
    // Half a second of virtual time without new bytes ends the wait, and each arrival starts it
    // afresh. This also holds for a nonzero n, so callers must still check the size.
    uint64_t until = clock_now_ns() + 500'000'000;
    size_t last = wire().size();
    while (clock_now_ns() < until) {
        task_yield();
        if (n != 0 && wire().size() >= n) return;
        if (wire().size() != last) {
            last = wire().size();
            until = clock_now_ns() + 500'000'000;
        }
    }
}
