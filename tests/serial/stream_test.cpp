// A long stream through two port services in two processes, over a socketpair and over a pty:
// every byte arrives once and in order, RTS holds the sender back while the reader is slow, and
// nothing overflows. KSZ_STREAM_MIB sets the size (64 MiB; 8 MiB under the sanitizers).
#include <fcntl.h>

#include "common/stream_ends.h"
#include "serial_fixture.h"

namespace {

uint64_t stream_bytes() {
    if (const char* v = std::getenv("KSZ_STREAM_MIB")) return std::strtoull(v, nullptr, 10) << 20;
#if defined(__SANITIZE_ADDRESS__)
    return 8ull << 20;
#else
    return 64ull << 20;
#endif
}

class StreamTest : public SerialTest {
  protected:
    void expect_whole(stream::Child& tx, stream::Child& rx, const stream::Options& o) {
        ASSERT_TRUE(stream::finish(tx, rx, o.limit_s + 10)) << "an end did not finish in time";
        EXPECT_EQ(tx.result.bytes, o.total);
        EXPECT_EQ(tx.result.ok, 1) << "the sender saw the receiver's end";
        EXPECT_EQ(rx.result.bytes, o.total);
        EXPECT_EQ(rx.result.first_bad, -1) << "a byte lost, doubled or out of order there";
        EXPECT_EQ(rx.result.line_errors & LERR_OVERFLOW, 0);
        if (o.slow_bytes != 0) {
            EXPECT_GT(rx.result.rts_drops, 0u) << "the slow reader lowered RTS";
        }
    }
};

TEST_F(StreamTest, ASocketpairCarriesTheWholeStream) {
    stream::Options o;
    o.total = stream_bytes();
    o.slow_bytes = 2u << 20;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    stream::Child tx = stream::start(true, o, [&] {
        ::close(sv[1]);
        uart_reset();
        uart_attach_fds(0, sv[0], sv[0]);
    });
    stream::Child rx = stream::start(false, o, [&] {
        ::close(sv[0]);
        uart_reset();
        uart_attach_fds(0, sv[1], sv[1]);
    });
    ::close(sv[0]);
    ::close(sv[1]);
    expect_whole(tx, rx, o);
}

TEST_F(StreamTest, APtyCarriesTheWholeStream) {
    stream::Options o;
    o.total = stream_bytes();
    o.slow_bytes = 1u << 20;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    // The receiver opens the slave by its path, as KSZ_COM1=/dev/pts/N does; the sender holds
    // the master as an inherited descriptor.
    stream::Child rx = stream::start(false, o, [&] {
        ::close(master);
        setenv("KSZ_COM1", slave.c_str(), 1);
        uart_reset();
    });
    stream::Child tx = stream::start(true, o, [&] {
        uart_reset();
        uart_attach_fds(0, master, master);
    });
    ::close(master);
    expect_whole(tx, rx, o);
}

TEST_F(StreamTest, XonXoffAndRtsTogetherCarryTheStream) {
    // Both ends obey XON/XOFF and send XOFF at the mark; the stream carries no XON/XOFF bytes.
    stream::Options o;
    o.total = stream_bytes() / 8;
    o.flow_mode = 0x17;
    o.no_flow_bytes = true;
    o.slow_bytes = 1u << 20;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    stream::Child tx = stream::start(true, o, [&] {
        ::close(sv[1]);
        uart_reset();
        uart_attach_fds(0, sv[0], sv[0]);
    });
    stream::Child rx = stream::start(false, o, [&] {
        ::close(sv[0]);
        uart_reset();
        uart_attach_fds(0, sv[1], sv[1]);
    });
    ::close(sv[0]);
    ::close(sv[1]);
    expect_whole(tx, rx, o);
}

TEST_F(StreamTest, SingleByteOperationsCarryTheStream) {
    stream::Options o;
    o.total = stream_bytes() / 16;
    o.single_bytes = true;
    o.slow_bytes = 1u << 20;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    stream::Child tx = stream::start(true, o, [&] {
        ::close(sv[1]);
        uart_reset();
        uart_attach_fds(0, sv[0], sv[0]);
    });
    stream::Child rx = stream::start(false, o, [&] {
        ::close(sv[0]);
        uart_reset();
        uart_attach_fds(0, sv[1], sv[1]);
    });
    ::close(sv[0]);
    ::close(sv[1]);
    expect_whole(tx, rx, o);
}

} // namespace
