// Two ends of a long byte stream through two port services, each in its own process: the sender
// puts a generated stream on COM1, the receiver checks every byte against the same generator.
// Shared by the stream tests and bench/serial_stream.
#pragma once
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kernel/kernel.h"
#include "platform/host/clock.h"
#include "platform/machine/uart.h"
#include "serial/port.h"
#include "serial/port_block.h"

namespace stream {

// The stream: xorshift64 words, each handed out lowest byte first on every machine (a word split
// across two fills must read the same as a whole one); with `no_flow_bytes` the XON/XOFF values
// (also with the top bit) are turned into others, so a port that obeys XON/XOFF passes it whole.
struct Generator {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint64_t word = 0; // bytes of the last step not handed out yet, lowest first
    int left = 0;
    bool no_flow_bytes = false;
    uint64_t step() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    void fill(uint8_t* p, size_t n) {
        uint8_t* start = p;
        uint8_t* end = p + n;
        while (left > 0 && p < end) {
            *p++ = static_cast<uint8_t>(word);
            word >>= 8;
            --left;
        }
        while (end - p >= 8) {
            uint64_t v = step();
            for (int i = 0; i < 8; ++i)
                *p++ = static_cast<uint8_t>(v >> (8 * i));
        }
        if (p < end) {
            word = step();
            left = 8;
            while (p < end) {
                *p++ = static_cast<uint8_t>(word);
                word >>= 8;
                --left;
            }
        }
        if (no_flow_bytes)
            for (uint8_t* q = start; q < end; ++q)
                if ((*q & 0x7F) == 0x11 || (*q & 0x7F) == 0x13) *q ^= 0x40;
    }
};

constexpr size_t CHUNK = 1 << 16;
constexpr uint8_t READY = 'R';
constexpr uint8_t DONE = 'K';

struct Options {
    uint64_t total = 64ull << 20;
    uint8_t flow_mode = PORT_FLOW_RTS;
    bool no_flow_bytes = false;
    uint64_t slow_bytes = 0;   // the receiver dawdles over the first this many bytes
    bool single_bytes = false; // the ends use port_put_byte/port_get_byte instead of the bulk forms
    double limit_s = 120;
};

struct Result {
    uint64_t bytes = 0;
    int64_t first_bad = -1; // offset of the first byte that differed, -1 when none
    uint32_t rts_drops = 0;
    uint8_t line_errors = 0;
    int ok = 0;
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Waits (yielding) for a byte from the far end, passing over others (a READY repeated while
// this end was starting); false when the time runs out.
inline bool await_byte(uint8_t want, double limit_s) {
    auto t0 = std::chrono::steady_clock::now();
    while (seconds_since(t0) < limit_s) {
        if (port_rx_ready()) {
            if (port_get_byte() == want) return true;
            continue;
        }
        task_yield();
    }
    return false;
}

inline void install_com1(const Options& o) {
    clock_use_virtual(false);
    port_install(0, 10240, 10240);
    port_set_line(0, 8, 0, 1);
    port_set_flow(o.flow_mode);
}

inline Result run_sender(const Options& o) {
    Result r;
    install_com1(o);
    if (!await_byte(READY, 10)) return r;
    while (port_rx_ready()) // READYs sent while this end was starting
        port_get_byte();
    Generator g;
    g.no_flow_bytes = o.no_flow_bytes;
    static uint8_t buf[CHUNK];
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t sent = 0; sent < o.total;) {
        size_t n = o.total - sent < CHUNK ? static_cast<size_t>(o.total - sent) : CHUNK;
        g.fill(buf, n);
        if (o.single_bytes) {
            for (size_t i = 0; i < n; ++i)
                port_put_byte(buf[i]);
        } else {
            port_put_bytes(buf, n);
        }
        sent += n;
        if (seconds_since(t0) > o.limit_s) return r;
        r.bytes = sent;
    }
    r.ok = await_byte(DONE, o.limit_s);
    return r;
}

inline Result run_receiver(const Options& o) {
    Result r;
    install_com1(o);
    // READY until the sender answers with data: a byte that reaches a port not yet installed
    // is discarded by its installation.
    auto t_ready = std::chrono::steady_clock::now();
    while (!port_rx_ready() && seconds_since(t_ready) < 10) {
        port_put_byte(READY);
        auto t = std::chrono::steady_clock::now();
        while (!port_rx_ready() && seconds_since(t) < 0.005)
            task_yield();
    }
    Generator g;
    g.no_flow_bytes = o.no_flow_bytes;
    static uint8_t got[CHUNK], want[CHUNK];
    PortBlock& b = port_blocks[0];
    bool lowered = false;
    auto t0 = std::chrono::steady_clock::now();
    while (r.bytes < o.total) {
        size_t room = o.total - r.bytes < CHUNK ? static_cast<size_t>(o.total - r.bytes) : CHUNK;
        if (r.bytes < o.slow_bytes && room > 512) room = 512;
        size_t n = 0;
        if (o.single_bytes) {
            while (n < room && port_rx_ready())
                got[n++] = port_get_byte();
        } else {
            n = port_get_bytes(got, room);
        }
        bool now_lowered = (b.flow_state & STATE_RTS_LOWERED) != 0;
        if (now_lowered && !lowered) ++r.rts_drops;
        lowered = now_lowered;
        if (n == 0) {
            if (seconds_since(t0) > o.limit_s) break;
            task_yield();
            continue;
        }
        g.fill(want, n);
        if (r.first_bad < 0 && std::memcmp(got, want, n) != 0) {
            size_t i = 0;
            while (got[i] == want[i])
                ++i;
            r.first_bad = static_cast<int64_t>(r.bytes + i);
            if (std::getenv("KSZ_STREAM_DEBUG")) {
                for (size_t k = i; k < i + 16 && k < n; ++k)
                    fprintf(stderr, "%02x/%02x ", got[k], want[k]);
                fprintf(stderr, " at %zu of %zu, offset %llu\n", i, n,
                        static_cast<unsigned long long>(r.bytes + i));
            }
        }
        r.bytes += n;
        // A slow reader: let the ring fill up between reads.
        if (r.bytes < o.slow_bytes) {
            timespec ts{0, 200000};
            nanosleep(&ts, nullptr);
        }
    }
    r.line_errors = b.line_errors;
    port_put_byte(DONE);
    auto t1 = std::chrono::steady_clock::now();
    while (port_tx_empty() == 0 && seconds_since(t1) < 5)
        task_yield();
    task_yield(); // the last byte leaves at an idle call
    r.ok = r.bytes == o.total && r.first_bad < 0;
    return r;
}

// A forked end: `setup` wires COM1, then the end runs and sends its result up a pipe.
struct Child {
    pid_t pid = -1;
    int result_fd = -1;
    rusage usage{};
    Result result;
};

template <typename Setup> Child start(bool sender, const Options& o, Setup setup) {
    Child c;
    int p[2];
    if (pipe(p) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
        ::close(p[0]);
        setup();
        Result r = sender ? run_sender(o) : run_receiver(o);
        ssize_t w = ::write(p[1], &r, sizeof r);
        (void)w;
        ::close(p[1]);
        std::exit(0); // through the exit hook and the line's restorer, as the program ends
    }
    ::close(p[1]);
    c.result_fd = p[0];
    return c;
}

// Waits for both ends within the limit; an end still running then is killed.
inline bool finish(Child& a, Child& b, double limit_s) {
    auto t0 = std::chrono::steady_clock::now();
    Child* ends[2] = {&a, &b};
    int left = (a.pid > 0) + (b.pid > 0);
    while (left > 0) {
        for (Child* c : ends) {
            if (c->pid <= 0) continue;
            int status;
            pid_t r = wait4(c->pid, &status, WNOHANG, &c->usage);
            if (r == c->pid) {
                c->pid = 0;
                --left;
                if (::read(c->result_fd, &c->result, sizeof c->result) != sizeof c->result)
                    c->result = Result{};
                ::close(c->result_fd);
            }
        }
        if (left == 0) break;
        if (seconds_since(t0) > limit_s) {
            for (Child* c : ends)
                if (c->pid > 0) {
                    kill(c->pid, SIGKILL);
                    waitpid(c->pid, nullptr, 0);
                    c->pid = 0;
                    ::close(c->result_fd);
                }
            return false;
        }
        timespec ts{0, 2000000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

inline double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace stream
