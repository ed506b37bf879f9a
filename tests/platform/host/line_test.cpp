// Host lines named by KSZ_COMn: ptys, inherited descriptors, TCP, spawned programs; carrier loss
// when the peer goes, the settings put back, unusable values refused, pacing at the set rate.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <vector>

#include "common/scratch_dir.h"
#include "platform/dos/dos.h"
#include "serial_fixture.h"

namespace {

using steady = std::chrono::steady_clock;

// Real time: the peers are other processes and the kernel.
class LineTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        clock_use_virtual(false);
        tick_reset();
        unsetenv("KSZ_PACE");
    }
    void TearDown() override {
        SerialTest::TearDown();
        unsetenv("KSZ_COM1");
    }
    // Opens COM1 from KSZ_COM1 at the next register access, as the program does.
    static void use_value(const std::string& value) {
        setenv("KSZ_COM1", value.c_str(), 1);
        uart_reset();
    }
    static void install() {
        ASSERT_EQ(port_install(0, 10240, 10240), 1);
        port_set_line(0, 8, 0, 1);
        port_set_flow(PORT_FLOW_RTS);
    }
    // Yields until cond holds or the time is up; returns the time taken.
    template <typename Cond> static double wait_for(Cond cond, double limit_s = 5.0) {
        auto t0 = steady::now();
        while (!cond()) {
            if (std::chrono::duration<double>(steady::now() - t0).count() > limit_s) break;
            task_yield();
        }
        return std::chrono::duration<double>(steady::now() - t0).count();
    }
    static std::string get(size_t n) {
        std::string s;
        wait_for([&] {
            while (s.size() < n && port_rx_ready())
                s.push_back(static_cast<char>(port_get_byte()));
            return s.size() >= n;
        });
        return s;
    }
    static void put(const std::string& s) {
        port_put_bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
};

constexpr double ONE_TICK_S = TICK_NS / 1e9;

TEST_F(LineTest, CarrierDropsWithinATickOfThePeerClosingASocket) {
    install();
    EXPECT_EQ(port_carrier(), 1);
    com1.send("last words");
    ::close(com1.far);
    com1.far = -1;
    double took = wait_for([] { return port_carrier() == 0; });
    EXPECT_EQ(port_carrier(), 0);
    EXPECT_LT(took, ONE_TICK_S);
    EXPECT_EQ(get(10), "last words") << "what came before the close is not lost";
    // Sending after the loss drains into nothing: no wait for the ring can hang.
    std::string lots(50000, 'x');
    put(lots);
    EXPECT_LT(wait_for([] { return port_tx_empty() == 1; }), 1.0);
}

TEST_F(LineTest, AFailedWriteIsCarrierLoss) {
    install();
    ::shutdown(com1.far, SHUT_RD);
    put(std::string(100000, 'x'));
    double took = wait_for([] { return port_carrier() == 0 && port_tx_empty() == 1; });
    EXPECT_EQ(port_carrier(), 0);
    EXPECT_LT(took, 1.0);
}

struct Pty {
    int master = -1;
    std::string slave_path;
    void open() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave_path = ptsname(master);
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    void close() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    ~Pty() { close(); }
};

TEST_F(LineTest, APtyPathIsPutInRawModeAtTheSetSpeedAndRestored) {
    Pty pty;
    pty.open();
    int probe = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    termios before;
    ASSERT_EQ(tcgetattr(probe, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u);
    use_value(pty.slave_path);
    install();
    port_set_line(2400, 8, 0, 1);
    termios during;
    ASSERT_EQ(tcgetattr(probe, &during), 0);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(during.c_cflag & HUPCL, 0u);
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B2400));

    // Every byte value passes both ways unchanged.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    put(all);
    std::string seen;
    wait_for([&] {
        char buf[512];
        ssize_t n = ::read(pty.master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
        return seen.size() >= all.size();
    });
    EXPECT_TRUE(seen == all);
    ASSERT_EQ(::write(pty.master, all.data(), all.size()), 256);
    EXPECT_TRUE(get(256) == all);

    port_uninstall(0);
    uart_reset(); // the line is put back as the program's end puts it back
    termios after;
    ASSERT_EQ(tcgetattr(probe, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    ::close(probe);
}

// A terminal's speed and stop bits as found are what the UART's registers show, and what the
// program sets reaches the terminal. (A pty keeps no data size or parity of its own; the format
// tables are tested both ways without a terminal.)
TEST_F(LineTest, APtySpeedAndStopBitsShowInTheRegistersAndTheProgramsReachIt) {
    struct Case {
        tcflag_t cstopb;
        speed_t speed;
        uint8_t lcr;
        uint16_t bps;
        uint8_t stop_bits;
    };
    const Case cases[] = {
        {.cstopb = 0, .speed = B9600, .lcr = 0x03, .bps = 9600, .stop_bits = 1},
        {.cstopb = CSTOPB, .speed = B2400, .lcr = 0x07, .bps = 2400, .stop_bits = 2},
        {.cstopb = CSTOPB, .speed = B38400, .lcr = 0x07, .bps = 38400, .stop_bits = 2},
        {.cstopb = 0, .speed = B1200, .lcr = 0x03, .bps = 1200, .stop_bits = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bps);
        Pty pty;
        pty.open();
        int probe = ::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(probe, 0);
        termios t;
        ASSERT_EQ(tcgetattr(probe, &t), 0);
        t.c_cflag = (t.c_cflag & ~CSTOPB) | c.cstopb;
        cfsetispeed(&t, c.speed);
        cfsetospeed(&t, c.speed);
        ASSERT_EQ(tcsetattr(probe, TCSANOW, &t), 0);
        use_value(pty.slave_path);
        ASSERT_EQ(port_install(0, 10240, 10240), 1);
        EXPECT_EQ(io_in(0x3FB) & 0x3F, c.lcr);
        EXPECT_EQ(port_baud(), c.bps);

        port_set_line(300, 8, 0, c.stop_bits == 2 ? 1 : 2);
        port_set_line(c.bps, 8, 0, c.stop_bits);
        termios after;
        ASSERT_EQ(tcgetattr(probe, &after), 0);
        EXPECT_EQ(after.c_cflag & CSTOPB, c.cstopb);
        EXPECT_EQ(cfgetospeed(&after), c.speed);
        port_uninstall(0);
        uart_reset();
        ::close(probe);
    }
}

TEST_F(LineTest, CarrierDropsWhenThePtyMasterCloses) {
    Pty pty;
    pty.open();
    use_value(pty.slave_path);
    install();
    EXPECT_EQ(port_carrier(), 1);
    pty.close();
    double took = wait_for([] { return port_carrier() == 0; });
    EXPECT_EQ(port_carrier(), 0);
    EXPECT_LT(took, ONE_TICK_S);
}

TEST_F(LineTest, ASpawnedProgramIsTheLine) {
    use_value("exec:cat");
    install();
    put("hello, cat");
    EXPECT_EQ(get(10), "hello, cat");
    EXPECT_EQ(port_carrier(), 1);
}

TEST_F(LineTest, CarrierDropsWhenTheSpawnedProgramEnds) {
    use_value("exec:head -c 3 >/dev/null");
    install();
    EXPECT_EQ(port_carrier(), 1);
    put("abc");
    wait_for([] { return port_carrier() == 0; });
    EXPECT_EQ(port_carrier(), 0);
}

TEST_F(LineTest, ATcpConnectionIsTheLine) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    use_value("tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    install();
    int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    fcntl(conn, F_SETFL, O_NONBLOCK);
    put("ping");
    std::string seen;
    wait_for([&] { // the bytes leave at the next idle call
        char buf[16];
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
        return seen.size() >= 4;
    });
    EXPECT_EQ(seen, "ping");
    ASSERT_EQ(::write(conn, "pong", 4), 4);
    EXPECT_EQ(get(4), "pong");
    ::close(conn);
    wait_for([] { return port_carrier() == 0; });
    EXPECT_EQ(port_carrier(), 0);
    ::close(listener);
}

struct BadValue {
    const char* variable;
    const char* value;
    uint16_t port; // a register of the unit the variable names
    const char* message;
};

void PrintTo(const BadValue& b, std::ostream* os) {
    *os << b.variable << "=\"" << b.value << '"';
}

class BadLineTest : public LineTest, public ::testing::WithParamInterface<BadValue> {};

TEST_P(BadLineTest, UnusableValueStopsWithThree) {
    const BadValue& b = GetParam();
    EXPECT_EXIT(
        {
            setenv(b.variable, b.value, 1);
            uart_reset();
            io_in(b.port);
        },
        ::testing::ExitedWithCode(3), b.message);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadLineTest,
    ::testing::Values(BadValue{.variable = "KSZ_COM1",
                               .value = "tcp:127.0.0.1:1",
                               .port = 0x3FB,
                               .message = "COM1 line KSZ_COM1=\"tcp:127.0.0.1:1\": .*refused"},
                      BadValue{.variable = "KSZ_COM1",
                               .value = "/nonexistent/ttyX",
                               .port = 0x3FB,
                               .message = "COM1 .*\"/nonexistent/ttyX\": cannot open"},
                      BadValue{.variable = "KSZ_COM1",
                               .value = "/dev/null",
                               .port = 0x3FB,
                               .message = "COM1 .*\"/dev/null\": not a serial device"},
                      BadValue{.variable = "KSZ_COM1",
                               .value = "fd:987",
                               .port = 0x3FB,
                               .message = "COM1 .*\"fd:987\": not an open descriptor"},
                      BadValue{.variable = "KSZ_COM1",
                               .value = "fd:1x",
                               .port = 0x3FB,
                               .message = "COM1 .*\"fd:1x\": expected fd:R,W"},
                      BadValue{.variable = "KSZ_COM1",
                               .value = "exec:",
                               .port = 0x3FB,
                               .message = "COM1 .*\"exec:\": expected exec:COMMAND"},
                      BadValue{.variable = "KSZ_COM1",
                               .value = "tcp:nohost",
                               .port = 0x3FB,
                               .message = "COM1 .*expected tcp:HOST:PORT"},
                      BadValue{.variable = "KSZ_COM1",
                               .value = "",
                               .port = 0x3FB,
                               .message = "COM1 .*empty value"},
                      BadValue{.variable = "KSZ_COM4",
                               .value = "/nonexistent/ttyY",
                               .port = 0x2EB,
                               .message = "COM4 line KSZ_COM4=\"/nonexistent/ttyY\""}));

TEST_F(LineTest, ASpawnedProgramIsReapedAtExit) {
    // qemu-user refuses the call (EINVAL); without it an unreaped peer could not be seen.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "cannot become a child subreaper here (" << std::strerror(errno)
                     << "): this machine or its emulator lacks PR_SET_CHILD_SUBREAPER";
    ScratchDir dir("ksz-exec");
    ASSERT_FALSE(dir.path.empty());
    std::string pidfile = dir / "pid";
    struct Case {
        std::string command;
        double max_s;
    } cases[] = {
        {"echo $$ >" + pidfile + "; exec cat >/dev/null", 2.0}, // ends at end of file
        {"echo $$ >" + pidfile + "; exec sleep 30", 8.0},       // has to be stopped
    };
    for (const Case& c : cases) {
        auto t0 = steady::now();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("KSZ_COM1", ("exec:" + c.command).c_str(), 1);
            uart_reset();
            port_install(0, 1024, 1024);
            for (int i = 0; i < 200 && access(pidfile.c_str(), F_OK) != 0; ++i)
                usleep(10000);
            dos_exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        double took = std::chrono::duration<double>(steady::now() - t0).count();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_LT(took, c.max_s) << c.command;
        int peer = 0;
        std::ifstream(pidfile) >> peer;
        ASSERT_GT(peer, 0);
        // Reaped by the program itself: nothing left over for us, the subreaper, to collect.
        int st;
        EXPECT_EQ(waitpid(peer, &st, WNOHANG), -1) << c.command;
        EXPECT_EQ(errno, ECHILD);
        EXPECT_NE(kill(peer, 0), 0);
        unlink(pidfile.c_str());
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A byte that arrives on a paced line reaches the program after its time on the wire, not at
// the next tick: a stop-and-wait exchange is not held back a tick per turn.
TEST_F(LineTest, APacedLineDeliversAByteWithoutWaitingForTheTick) {
    attach_paced(com1, 0);
    install();
    std::vector<double> took;
    for (int i = 0; i < 7; ++i) {
        wait_for([] { return false; }, 0.013 * (i + 1)); // a different phase of the tick each time
        while (port_rx_ready())
            port_get_byte();
        com1.send("?");
        took.push_back(wait_for([] { return port_rx_ready() == 1; }, 1.0));
        EXPECT_EQ(port_rx_ready(), 1);
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], 0.010) << "the median waits for a tick";
}

// A peer that trickles a couple of bytes at a time (as a pacing relay or a modem does) wakes the
// program in batches, not for every couple of bytes, on a paced line and on a socket alike; every
// byte still arrives.
class TrickleTest : public LineTest {
  protected:
    void take_a_trickle(bool paced);
};

void TrickleTest::take_a_trickle(bool paced) {
    if (paced) attach_paced(com1, 0);
    install();
    const int pieces = 1000; // two bytes every 200 us: 0.2 s, about the line's own rate
    std::thread peer([&] {
        for (int i = 0; i < pieces; ++i) {
            char two[2] = {static_cast<char>(i), static_cast<char>(i >> 8)};
            com1.send(std::string(two, 2));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::string got;
    int yields = 0;
    double took = wait_for(
        [&] {
            ++yields;
            while (port_rx_ready())
                got.push_back(static_cast<char>(port_get_byte()));
            return got.size() >= 2u * pieces;
        },
        10.0);
    peer.join();
    ASSERT_EQ(got.size(), 2u * pieces);
    for (int i = 0; i < pieces; ++i)
        ASSERT_EQ(got.substr(2 * i, 2),
                  std::string({static_cast<char>(i), static_cast<char>(i >> 8)}))
            << i;
    // Batched: about one yield a millisecond (a wake every 2 ms, and the return after it); woken
    // for every two bytes it is more than three.
    EXPECT_LT(yields, took * 2000) << "woken for every few bytes";
}

TEST_F(TrickleTest, APacedLineTakesATrickleInBatches) {
    take_a_trickle(true);
}

TEST_F(TrickleTest, ASocketTakesATrickleInBatches) {
    take_a_trickle(false);
}

class PacedLineTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        attach_paced(com1, 0);
        ASSERT_EQ(port_install(0, 10240, 10240), 1);
        port_set_line(2400, 8, 0, 1); // 10 bits a byte: 240 bytes a second
        port_set_flow(PORT_FLOW_RTS);
    }
};

TEST_F(PacedLineTest, SendingTakesTheTimeOfTheProgrammedRate) {
    std::string data(480, 'p');
    port_put_bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    uint64_t t0 = clock_now_ns();
    std::string seen;
    for (int guard = 0; guard < 1000 && port_tx_empty() == 0; ++guard) {
        task_yield();
        seen += com1.take();
    }
    double took = static_cast<double>(clock_now_ns() - t0) / 1e9;
    // The transmitter runs up to a FIFO and a tick ahead of the clock (29 bytes at 2400).
    EXPECT_GT(took, (480.0 - 40) / 240);
    EXPECT_LT(took, 480.0 / 240 + 0.1);
    pump();
    seen += com1.take();
    EXPECT_EQ(seen, data);
}

TEST_F(PacedLineTest, ReceivingTakesTheTimeOfTheProgrammedRate) {
    com1.send(std::string(480, 'r'));
    uint64_t t0 = clock_now_ns();
    while (clock_now_ns() - t0 < 1000000000ull)
        task_yield();
    EXPECT_NEAR(block(0).rx_count, 240, 20) << "a second's worth";
    while (clock_now_ns() - t0 < 2200000000ull)
        task_yield();
    EXPECT_EQ(block(0).rx_count, 480);
}

} // namespace
