// Kernel tests run on the virtual clock with the PC core at power-on; blocking waits run in a
// forked child whose idle calls are counted, so a wait that never ends fails instead of hanging.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "common/power_on.h"
#include "kernel/kernel.h"
#include "kernel/timer.h"
#include "platform/host/clock.h"
#include "platform/machine/cpu.h"
#include "platform/machine/idle.h"
#include "platform/machine/pic.h"
#include "platform/machine/tick.h"

class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override { power_on(task_yield); }
    void TearDown() override;
};

inline int watchdog_ctx;

// Ends the process with code 99 after `limit` idle calls.
inline void install_watchdog(long limit) {
    static long remaining;
    remaining = limit;
    idle_register(IdleDevice{[](void*) {
                                 if (--remaining < 0) {
                                     std::fputs("watchdog", stderr);
                                     std::_Exit(99);
                                 }
                                 return false;
                             },
                             nullptr, &watchdog_ctx});
}

inline void KernelTest::TearDown() {
    idle_unregister(&watchdog_ctx);
    clock_use_virtual(false);
}
