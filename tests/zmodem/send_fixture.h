// A real port for the frame-layer and sender tests: COM1 wired by KSZ_COM1=fd:N to one end of a
// socket pair; the test holds the other end.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/timer.h"
#include "platform/host/clock.h"
#include "platform/machine/idle.h"
#include "platform/machine/tick.h"
#include "platform/machine/uart.h"
#include "serial/port.h"
#include "zmodem/zm_context.h"
#include "zmodem/zm_frame.h"

namespace zms {

// Every text the engine reported, in order; the answer to give is `reply`.
struct Reports {
    std::vector<std::string> texts;
    // Answer 0 to the text with this index (counted from 0), -1 never.
    int stop_at = -1;
    // Answer 0 to the first text that begins with this, when not empty.
    std::string stop_on;
    bool stopped = false;
};
inline Reports reports;

inline uint16_t record_progress(uint16_t kind, const char* text, uint16_t value) {
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(value, 1);
    reports.texts.emplace_back(text);
    int index = int(reports.texts.size()) - 1;
    if (index == reports.stop_at) return 0;
    if (!reports.stop_on.empty() && !reports.stopped &&
        reports.texts.back().rfind(reports.stop_on, 0) == 0) {
        reports.stopped = true;
        return 0;
    }
    return 1;
}

// Writes all of it to the far end at once (a blocking socket).
inline void write_all(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}
inline void write_all(int fd, const std::string& s) {
    write_all(fd, s.data(), s.size());
}

inline int count_texts(const std::string& t) {
    int n = 0;
    for (auto& s : reports.texts)
        n += s == t;
    return n;
}

class PortOnSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        if (virtual_clock()) {
            // A wait that goes wrong must fail the run, not hang it.
            ::alarm(120);
            clock_use_virtual(true);
            tick_reset();
        }
        // A fresh UART and line for every test, opened from KSZ_COM1 as the program opens it.
        uart_reset();
        std::string value = "fd:" + std::to_string(fds_[0]);
        ::setenv("KSZ_COM1", value.c_str(), 1);
        ASSERT_EQ(port_install(0, 16384, 8192), 1);
        port_set_line(speed(), 8, 0, 1);
        // Receive flow control by RTS only: nothing is taken out of the data, nothing is lost.
        port_set_flow(PORT_FLOW_RTS);
        zm_init_contexts();
        z = zm_context();
        // Each test starts from a context as the program starts it.
        std::memset(static_cast<void*>(z), 0, sizeof *z);
        zm_set_defaults(&z->options);
        z->receive.new_batch = 1;
        reports = Reports{};
    }
    void TearDown() override {
        if (z->call.timer != nullptr) {
            timer_free(z->call.timer);
            z->call.timer = nullptr;
        }
        z->call.progress = nullptr;
        port_uninstall(0);
        uart_reset();
        if (fds_[1] >= 0) ::close(fds_[1]);
        if (::fcntl(fds_[0], F_GETFD) >= 0) ::close(fds_[0]);
        clock_use_virtual(false);
        ::alarm(0);
    }
    virtual uint16_t speed() { return 0; }
    // The engine's waits run on the virtual clock, which moves only while nothing else does;
    // off for tests whose far end is written from another thread in real time.
    virtual bool virtual_clock() { return true; }

    // Frame-layer tests run the engine's pieces directly: give them a timer and a callback.
    void engine_call_state() {
        z->call.timer = timer_alloc();
        z->call.progress = record_progress;
        z->call.abort_requested = 0;
        z->call.rx_timeout = 100;
    }
    int peer() const { return fds_[1]; }

    // What the engine has put on the line, once the line has been quiet for quiet_ms. The
    // platform is serviced meanwhile: between engine calls nothing else moves the bytes.
    std::vector<uint8_t> line_output(int quiet_ms = 80) {
        std::vector<uint8_t> out;
        uint8_t tmp[4096];
        if (clock_is_virtual()) {
            // The idle call moves the clock on only while no byte moves.
            uint64_t last = clock_now_ns();
            while (clock_now_ns() - last < uint64_t(quiet_ms) * 1'000'000u) {
                platform_idle();
                ssize_t n = ::recv(peer(), tmp, sizeof tmp, MSG_DONTWAIT);
                if (n == 0) break;
                if (n > 0) {
                    out.insert(out.end(), tmp, tmp + n);
                    last = clock_now_ns();
                }
            }
            return out;
        }
        for (int quiet = 0; quiet < quiet_ms;) {
            platform_service();
            pollfd p{peer(), POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                ssize_t n = ::read(peer(), tmp, sizeof tmp);
                if (n <= 0) break;
                out.insert(out.end(), tmp, tmp + n);
                quiet = 0;
            } else {
                quiet += 5;
            }
        }
        return out;
    }
    void hang_up() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

    ZmodemContext* z = nullptr;
    int fds_[2] = {-1, -1};
};

} // namespace zms
