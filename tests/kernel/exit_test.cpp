// The exit hook runs once on every way out, puts the tick vector back, and never waits for a
// lock the interrupted code holds; the abort path and the listed signals end with code 3.
#include <csignal>

#include "kernel_fixture.h"
#include "platform/host/host.h"
#include "platform/machine/vectors.h"

namespace {

int teardowns = 0;

void teardown() {
    ++teardowns;
    // The port service's teardown takes the system lock and frees its rings.
    sys_lock();
    mem_free(mem_alloc(100));
    sys_unlock();
}

// Runs after every exit function: reports what the hook did.
void report() {
    std::fprintf(stderr, "teardowns=%d vector=%s", teardowns,
                 vectors_get(8) == &tick_bios_handler ? "bios" : "other");
}

class ExitTest : public KernelTest {
  protected:
    void SetUp() override {
        KernelTest::SetUp();
        teardowns = 0;
    }
};

TEST_F(ExitTest, StartUpInstallsTheTickHandler) {
    EXPECT_EQ(vectors_get(8), &timer_tick);
}

TEST_F(ExitTest, HookRunsOnceAcrossAnExplicitCallAndExit) {
    EXPECT_EXIT(
        {
            kernel_set_port_teardown(teardown);
            host_add_restorer({report, nullptr});
            kernel_exit_hook();
            kernel_exit_hook();
            host_exit(7);
        },
        ::testing::ExitedWithCode(7), "teardowns=1 vector=bios");
}

TEST_F(ExitTest, AbortWhileHoldingTheSystemLockEndsWithThree) {
    EXPECT_EXIT(
        {
            kernel_set_port_teardown(teardown);
            host_add_restorer({report, nullptr});
            install_watchdog(1000);
            sys_lock(); // as if inside a DOS call
            kernel_abort();
        },
        ::testing::ExitedWithCode(3), "teardowns=1 vector=bios");
}

class ExitSignalTest : public ExitTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitSignalTest, SignalDuringAWaitTakesTheAbortPath) {
    EXPECT_EXIT(
        {
            kernel_set_port_teardown(teardown);
            host_add_restorer({report, nullptr});
            install_watchdog(1000);
            sys_lock();
            std::raise(GetParam());
            for (;;)
                task_yield();
        },
        ::testing::ExitedWithCode(3), "teardowns=1 vector=bios");
}

INSTANTIATE_TEST_SUITE_P(Listed, ExitSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             return std::string(param_info.param == SIGINT    ? "SIGINT"
                                                : param_info.param == SIGTERM ? "SIGTERM"
                                                                              : "SIGHUP");
                         });

TEST_F(ExitTest, FaultAfterStartUpEndsWithThree) {
    EXPECT_EXIT(
        {
            host_add_restorer({nullptr, [] { std::fputs("[safe]", stderr); }});
            std::raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(3), "\\[safe\\]");
}

} // namespace
