// Port service tests run on the virtual clock with the PC core at power-on and COM1 (and COM3
// when asked) wired to socketpairs whose far ends the test plays.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "common/power_on.h"
#include "kernel/kernel.h"
#include "kernel/timer.h"
#include "platform/host/clock.h"
#include "platform/machine/cpu.h"
#include "platform/machine/idle.h"
#include "platform/machine/io.h"
#include "platform/machine/pic.h"
#include "platform/machine/tick.h"
#include "platform/machine/uart.h"
#include "platform/machine/vectors.h"
#include "serial/port.h"
#include "serial/port_block.h"

// COM1 and COM3, their peers and register access, as the machine's UART tests have them too.
#include "common/uart_peer.h"

class SerialTest : public ::testing::Test {
  protected:
    Peer com1, com3;

    void SetUp() override {
        power_on(task_yield);
        uart_reset();
        attach_peer(com1, 0);
    }

    void TearDown() override {
        for (int i = PORT_BLOCKS - 1; i >= 0; --i)
            if (port_blocks[i].port_flags & PFLAG_INSTALLED)
                port_uninstall(static_cast<uint16_t>(i));
        uart_reset();
        com1.close_all();
        com3.close_all();
        clock_use_virtual(false);
    }

    void attach_com3() { attach_peer(com3, 2); }

    static PortBlock& block(int i) { return port_blocks[i]; }
};
