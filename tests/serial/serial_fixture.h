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

constexpr uint16_t COM1 = 0x3F8;
constexpr uint16_t COM3 = 0x3E8;

// One end of a socketpair that the test plays as the peer.
struct Peer {
    int near = -1, far = -1;
    void open() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        near = sv[0];
        far = sv[1];
        fcntl(far, F_SETFL, O_NONBLOCK);
    }
    void close_all() {
        if (near >= 0) ::close(near);
        if (far >= 0) ::close(far);
        near = far = -1;
    }
    void send(const std::string& s) const {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::write(far, s.data() + done, s.size() - done);
            ASSERT_GT(n, 0) << "peer write";
            done += static_cast<size_t>(n);
        }
    }
    std::string take() const {
        std::string got;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(far, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

// Register access to a UART without the port service.
inline uint8_t reg(uint16_t base, int r) {
    return io_in(static_cast<uint16_t>(base + r));
}
inline void set_reg(uint16_t base, int r, uint8_t v) {
    io_out(static_cast<uint16_t>(base + r), v);
}
inline uint16_t read_divisor(uint16_t base) {
    uint8_t lcr = reg(base, 3);
    set_reg(base, 3, lcr | 0x80);
    uint16_t d = static_cast<uint16_t>(reg(base, 0) | reg(base, 1) << 8);
    set_reg(base, 3, lcr);
    return d;
}
inline void write_divisor(uint16_t base, uint16_t d) {
    uint8_t lcr = reg(base, 3);
    set_reg(base, 3, lcr | 0x80);
    set_reg(base, 0, static_cast<uint8_t>(d));
    set_reg(base, 1, static_cast<uint8_t>(d >> 8));
    set_reg(base, 3, lcr);
}

class SerialTest : public ::testing::Test {
  protected:
    Peer com1, com3;

    void SetUp() override {
        power_on(task_yield);
        uart_reset();
        com1.open();
        uart_attach_fds(0, com1.near, com1.near);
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

    void attach_com3() {
        com3.open();
        uart_attach_fds(2, com3.near, com3.near);
    }

    // Lets the machine move bytes and deliver interrupts without letting time pass.
    static void pump(int rounds = 4) {
        for (int i = 0; i < rounds; ++i)
            platform_service();
    }

    static PortBlock& block(int i) { return port_blocks[i]; }
};
