// Signals, exit lists and restorers: noted signals run at delivery points, faults and unhandled
// signals end with code 3 after the safe restorers, exit runs the lists LIFO.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "common/child.h"
#include "core_fixture.h"
#include "platform/host/clock.h"
#include "platform/host/host.h"
#include "platform/machine/idle.h"
#include "platform/machine/tick.h"

namespace {

int term_runs = 0;

void say(const char* text) {
    std::fputs(text, stderr);
}

class HostTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        term_runs = 0;
    }
    void TearDown() override {
        host_signal(HOST_SIGTERM, nullptr);
        host_signal(HOST_SIGHUP, nullptr);
        CoreTest::TearDown();
    }
};

TEST_F(HostTest, AsyncSignalRunsItsHandlerAtTheNextDeliveryPoint) {
    host_signal(HOST_SIGTERM, [] { ++term_runs; });
    cpu_disable();
    std::raise(SIGTERM);
    EXPECT_EQ(term_runs, 0) << "noted only";
    platform_service(); // the flag is clear here, yet the idle side may run signal handlers
    EXPECT_EQ(term_runs, 1);
    std::raise(SIGTERM);
    cpu_enable();
    EXPECT_EQ(term_runs, 2);
    cpu_enable();
    EXPECT_EQ(term_runs, 2) << "runs once per signal";
}

// A signal that comes while the idle call sleeps ends the sleep at once, even when the host
// delivers it to another thread, and its handler runs on the way out of the idle call.
TEST_F(HostTest, ASignalEndsTheIdleSleepAtOnce) {
    host_signal(HOST_SIGTERM, [] { ++term_runs; });
    clock_use_virtual(false);
    tick_reset();
    platform_service();
    auto t0 = std::chrono::steady_clock::now();
    // Timed from the kill, not from the start: on a loaded machine the other thread may be
    // scheduled late, and that delay is not the idle call's.
    std::atomic<int64_t> sent_ns{0};
    std::thread other([&sent_ns] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sent_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        kill(getpid(), SIGTERM);
    });
    while (term_runs == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2))
        platform_idle();
    auto woke = std::chrono::steady_clock::now().time_since_epoch().count();
    other.join();
    EXPECT_EQ(term_runs, 1);
    // Sleeping on until the tick would take about 55 ms.
    EXPECT_LT(
        std::chrono::duration<double>(std::chrono::steady_clock::duration(woke - sent_ns)).count(),
        0.045);
}

TEST_F(HostTest, AHandlerIsNotReenteredByItsOwnDeliveryPoints) {
    static int depth = 0, max_depth = 0;
    depth = max_depth = 0;
    host_signal(HOST_SIGHUP, [] {
        ++term_runs;
        if (++depth > max_depth) max_depth = depth;
        if (term_runs == 1) std::raise(SIGHUP);
        cpu_disable();
        cpu_enable();
        --depth;
    });
    std::raise(SIGHUP);
    cpu_disable();
    cpu_enable();
    EXPECT_EQ(max_depth, 1);
    EXPECT_EQ(term_runs, 1);
    cpu_disable();
    cpu_enable(); // the one raised inside runs now
    EXPECT_EQ(term_runs, 2);
}

// A write to a line whose far end is gone fails with EPIPE (carrier loss) instead of ending the
// program: SIGPIPE is ignored once the platform has started. In a child, so that a regression
// ends the child and not the test run.
TEST(HostSigpipe, IgnoredAndAWriteToAClosedPipeFails) {
    int status = run_in_child(
        [] {
            host_init();
            struct sigaction now {};
            if (sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) return 10;
            int p[2];
            if (pipe(p) != 0) return 11;
            close(p[0]);
            char byte = 'x';
            if (write(p[1], &byte, 1) != -1 || errno != EPIPE) return 12;
            std::raise(SIGPIPE);
            return 0;
        },
        30);
    EXPECT_EQ(status, 0) << "10: not ignored; 12: the write did not fail with EPIPE; 141: killed";
}

using HostDeathTest = HostTest;

TEST_F(HostDeathTest, ExitRunsExitFunctionsThenRestorersEachLifo) {
    EXPECT_EXIT(
        {
            host_add_restorer({[] { say("[R1]"); }, [] { say("[r1]"); }});
            host_add_restorer({nullptr, [] { say("[s2]"); }});
            host_atexit([] { say("[A1]"); });
            host_atexit([] {
                say("[A2]");
                host_exit(9); // again from inside: the rest still runs once
            });
            host_exit(5);
        },
        ::testing::ExitedWithCode(9), "^\\[A2\\]\\[A1\\]\\[s2\\]\\[R1\\]$");
}

TEST_F(HostDeathTest, ReturnFromMainStyleExitRunsTheLists) {
    EXPECT_EXIT(
        {
            host_add_restorer({[] { say("[R]"); }, nullptr});
            host_atexit([] { say("[A]"); });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^\\[A\\]\\[R\\]$");
}

TEST_F(HostDeathTest, FaultRunsOnlySafeRestorersAndEndsWithThree) {
    EXPECT_EXIT(
        {
            host_add_restorer({[] { say("[normal]"); }, [] { say("[safe]"); }});
            host_atexit([] { say("[atexit]"); });
            host_signal(HOST_SIGSEGV, [] { say("[handler]"); });
            std::raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(3), "fatal signal 11.*\\[safe\\]$");
}

TEST_F(HostDeathTest, UnhandledTerminationSignalEndsAtOnceWithThree) {
    EXPECT_EXIT(
        {
            host_add_restorer({[] { say("[normal]"); }, [] { say("[safe]"); }});
            cpu_disable(); // no delivery point will come
            std::raise(SIGTERM);
            say("[after]");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "^\\[safe\\]$");
}

TEST_F(HostDeathTest, HandledSignalMayEndTheProgramThroughExit) {
    EXPECT_EXIT(
        {
            host_add_restorer({[] { say("[normal]"); }, [] { say("[safe]"); }});
            host_signal(HOST_SIGHUP, [] { host_exit(3); });
            std::raise(SIGHUP);
            platform_idle();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "^\\[normal\\]$");
}

} // namespace
