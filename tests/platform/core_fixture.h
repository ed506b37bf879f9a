// The emulated PC's core put back to power-on for each test, on the virtual clock.
#pragma once
#include <gtest/gtest.h>

#include "common/power_on.h"
#include "platform/host/clock.h"
#include "platform/machine/cpu.h"
#include "platform/machine/idle.h"
#include "platform/machine/pic.h"
#include "platform/machine/tick.h"
#include "platform/machine/vectors.h"

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override { power_on(); }
    void TearDown() override {
        cpu_disable();
        pic_reset();
        vectors_reset();
        clock_use_virtual(false);
        tick_reset();
        cpu_enable();
    }
};
