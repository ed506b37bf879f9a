// The idle call's wait on the host: a ready descriptor ends it with what it found, and a signal
// noted before it is never slept through.
#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <unistd.h>

#include "platform/host/host_attention.h"
#include "platform/host/host_wait.h"

namespace {

TEST(HostWait, ReadyEntriesAndNotedSignalsEndTheWait) {
    using steady = std::chrono::steady_clock;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    HostWaitEntry e[1] = {{p[0], POLLIN, 0}};
    EXPECT_FALSE(host_wait_look(e, 1));
    EXPECT_FALSE(host_wait(e, 1, 1000000));
    ASSERT_EQ(::write(p[1], "z", 1), 1);
    EXPECT_TRUE(host_wait_look(e, 1));
    EXPECT_TRUE(host_wait(e, 1, 5000000000ull));
    EXPECT_TRUE(e[0].revents & POLLIN);
    char c;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    attention_raise(ATTENTION_SIGNAL);
    auto t0 = steady::now();
    EXPECT_FALSE(host_wait(e, 1, 5000000000ull));
    attention_clear(ATTENTION_SIGNAL);
    EXPECT_LT(steady::now() - t0, std::chrono::seconds(1)) << "a noted signal is not slept through";
    ::close(p[0]);
    ::close(p[1]);
}

} // namespace
