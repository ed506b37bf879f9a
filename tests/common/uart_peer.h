// A UART's line as the test plays it: one end of a socketpair, and register access to the UART
// without the port service.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/machine/idle.h"
#include "platform/machine/io.h"
#include "platform/machine/uart.h"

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

// Wires a UART unit (0 = COM1, 2 = COM3) to a fresh peer.
inline void attach_peer(Peer& peer, uint8_t unit) {
    peer.open();
    uart_attach_fds(unit, peer.near, peer.near);
}

// Wires the unit to the peer's end again, now paced at the programmed rate: the line reads
// KSZ_PACE when it opens, so it is set for the attach only.
inline void attach_paced(const Peer& peer, uint8_t unit) {
    setenv("KSZ_PACE", "1", 1);
    uart_attach_fds(unit, peer.near, peer.near);
    unsetenv("KSZ_PACE");
}

// Lets the machine move bytes and deliver interrupts without letting time pass.
inline void pump(int rounds = 4) {
    for (int i = 0; i < rounds; ++i)
        platform_service();
}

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
