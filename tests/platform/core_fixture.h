// The emulated PC's core put back to power-on for each test, on the virtual clock.
#pragma once
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/idle.h"
#include "platform/pic.h"
#include "platform/tick.h"
#include "platform/vectors.h"

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cpu_disable();
        pic_reset();
        vectors_reset();
        clock_use_virtual(true);
        idle_virtual_advance(true);
        tick_reset();
        cpu_enable();
    }
    void TearDown() override {
        cpu_disable();
        pic_reset();
        vectors_reset();
        clock_use_virtual(false);
        tick_reset();
        cpu_enable();
    }
};
