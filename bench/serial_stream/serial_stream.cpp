// The raw stream through two port services (two processes, one socketpair) timed against a plain
// copy through the same kind of socketpair: MB/s and CPU seconds of each end, in one run.
//
//   ksz_serial_stream [MIB [RUNS]]      (default 64 MiB, each case 3 times; the median is shown)
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/stream_ends.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Figures of one timed case. ok starts false, so a case that cannot get its socketpair returns
// early and is reported as FAILED.
struct Run {
    const char* name;
    double seconds = 0;
    double cpu_tx = 0, cpu_rx = 0;
    bool ok = false;
};

// A plain copy: write() and read() of 64 KiB pieces, optionally generated and checked as the
// port stream is.
void plain_end(bool sender, int fd, uint64_t total, bool check) {
    static uint8_t buf[stream::CHUNK], want[stream::CHUNK];
    stream::Generator g;
    uint64_t done = 0;
    bool ok = true;
    while (done < total) {
        // The last piece is cut to what remains: with 10 bytes left n is 10, so neither end waits
        // for bytes beyond total.
        size_t n = total - done < stream::CHUNK ? static_cast<size_t>(total - done) : stream::CHUNK;
        if (sender) {
            if (check) g.fill(buf, n);
            ssize_t w = ::write(fd, buf, n);
            if (w <= 0) _exit(1);
            // The generator has already moved on by n bytes, so a partial write would leave a gap
            // in the checked stream. Without the check only the count matters, and the loop simply
            // sends the rest.
            if (static_cast<size_t>(w) < n && check) { // keep the generator in step
                std::fprintf(stderr, "short write\n");
                _exit(1);
            }
            done += static_cast<uint64_t>(w);
        } else {
            ssize_t r = ::read(fd, buf, n);
            if (r <= 0) _exit(1);
            if (check) {
                // read() may return less than n, so the expected bytes are generated for exactly
                // the r that arrived.
                g.fill(want, static_cast<size_t>(r));
                // A mismatch is remembered rather than acted on: the reader drains to the end, so
                // the sender is not cut off, and the exit status tells the parent.
                ok = ok && std::memcmp(buf, want, static_cast<size_t>(r)) == 0;
            }
            done += static_cast<uint64_t>(r);
        }
    }
    // _exit() ends the forked child here; returning would let it carry on as a second copy of the
    // parent.
    _exit(ok ? 0 : 1);
}

Run plain(const char* name, uint64_t total, bool check) {
    Run run{name};
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return run;
    auto t0 = clock_type::now();
    pid_t tx = fork();
    // Each child closes the end it does not use and the parent closes both, so when one process
    // dies the other sees the line close instead of waiting for ever.
    if (tx == 0) {
        ::close(sv[1]);
        plain_end(true, sv[0], total, check);
    }
    pid_t rx = fork();
    if (rx == 0) {
        ::close(sv[0]);
        plain_end(false, sv[1], total, check);
    }
    ::close(sv[0]);
    ::close(sv[1]);
    int st_tx, st_rx;
    rusage u_tx{}, u_rx{};
    // wait4() gives the usage of just the child it reaps, which keeps sender and receiver CPU
    // apart. The clock is read after both have ended, so forking and exit count in the time.
    wait4(tx, &st_tx, 0, &u_tx);
    wait4(rx, &st_rx, 0, &u_rx);
    run.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    run.cpu_tx = stream::cpu_seconds(u_tx);
    run.cpu_rx = stream::cpu_seconds(u_rx);
    run.ok =
        WIFEXITED(st_tx) && WEXITSTATUS(st_tx) == 0 && WIFEXITED(st_rx) && WEXITSTATUS(st_rx) == 0;
    return run;
}

// One end through a port service, the other a plain copy (with the same handshake bytes).
Run half(const char* name, uint64_t total, bool port_sends) {
    Run run{name};
    stream::Options o;
    o.total = total;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return run;
    auto t0 = clock_type::now();
    // The set-up function closes sv[1], which the parent still needs for the next fork, so it has
    // to run in the child's process.
    stream::Child port_end = stream::start(port_sends, o, [&] {
        ::close(sv[1]);
        uart_reset();
        uart_attach_fds(0, sv[0], sv[0]);
    });
    pid_t plain_pid = fork();
    if (plain_pid == 0) {
        ::close(sv[0]);
        int fd = sv[1];
        uint8_t b = port_sends ? stream::READY : 0;
        if (port_sends) {
            // READY until the data starts: the port end discards what comes before it is set up
            for (;;) {
                if (::write(fd, &b, 1) != 1) _exit(1);
                pollfd p{fd, POLLIN, 0};
                // Each READY is followed by a wait of up to 50 ms for data. A hang-up also ends
                // the loop; the read below then fails and the child exits with 1.
                if (poll(&p, 1, 50) > 0) break;
            }
        } else {
            while (::read(fd, &b, 1) == 1 && b != stream::READY) {
            }
        }
        // the plain end then streams or drains, and answers DONE as the port end expects
        static uint8_t buf[stream::CHUNK];
        stream::Generator g;
        uint64_t done = 0;
        while (done < total) {
            size_t n =
                total - done < stream::CHUNK ? static_cast<size_t>(total - done) : stream::CHUNK;
            ssize_t r;
            if (port_sends) {
                r = ::read(fd, buf, n);
            } else {
                g.fill(buf, n);
                r = ::write(fd, buf, n);
                if (r != static_cast<ssize_t>(n)) _exit(1);
            }
            if (r <= 0) _exit(1);
            done += static_cast<uint64_t>(r);
        }
        if (port_sends) {
            b = stream::DONE;
            if (::write(fd, &b, 1) != 1) _exit(1);
        } else {
            // Staying until DONE or a closed line keeps the socket open while the port end is
            // still reading.
            while (::read(fd, &b, 1) == 1 && b != stream::DONE) {
            }
        }
        _exit(0);
    }
    ::close(sv[0]);
    ::close(sv[1]);
    int st;
    rusage u_plain{};
    wait4(plain_pid, &st, 0, &u_plain);
    // The plain end is already reaped above, so an empty child with pid 0 takes the second place.
    stream::Child none;
    none.pid = 0;
    stream::finish(port_end, none, o.limit_s + 10);
    run.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    double port_cpu = stream::cpu_seconds(port_end.usage);
    run.cpu_tx = port_sends ? port_cpu : stream::cpu_seconds(u_plain);
    run.cpu_rx = port_sends ? stream::cpu_seconds(u_plain) : port_cpu;
    run.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0 && port_end.result.bytes == total;
    return run;
}

Run ported(const char* name, uint64_t total, bool single_bytes) {
    Run run{name};
    stream::Options o;
    o.total = total;
    o.single_bytes = single_bytes;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return run;
    auto t0 = clock_type::now();
    stream::Child tx = stream::start(true, o, [&] {
        ::close(sv[1]);
        uart_reset();
        uart_attach_fds(0, sv[0], sv[0]);
    });
    stream::Child rx = stream::start(false, o, [&] {
        ::close(sv[0]);
        uart_reset();
        uart_attach_fds(0, sv[1], sv[1]);
    });
    ::close(sv[0]);
    ::close(sv[1]);
    bool finished = stream::finish(tx, rx, o.limit_s + 10);
    run.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    run.cpu_tx = stream::cpu_seconds(tx.usage);
    run.cpu_rx = stream::cpu_seconds(rx.usage);
    // Both ends must report success, and the receiver must also have counted every byte.
    run.ok = finished && tx.result.ok && rx.result.ok && rx.result.bytes == total;
    return run;
}

void print(const Run& r, uint64_t total) {
    // Megabytes here are 10^6 bytes: 64 MiB is 67.1 MB, so half a second prints as 134.2 MB/s.
    double mb = static_cast<double>(total) / 1e6;
    std::printf("%-34s %8.1f MB/s  %6.2f s  cpu sender %5.2f s  receiver %5.2f s  %s\n", r.name,
                mb / r.seconds, r.seconds, r.cpu_tx, r.cpu_rx, r.ok ? "ok" : "FAILED");
}

// The run with the median time of `runs` runs of one case.
template <typename Case> Run median_of(int runs, Case one) {
    Run all[9];
    if (runs > 9) runs = 9;
    for (int i = 0; i < runs; ++i)
        all[i] = one();
    std::sort(all, all + runs, [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    // One failed run outweighs the median, so a failure is never hidden behind good times.
    for (int i = 0; i < runs; ++i)
        if (!all[i].ok) return all[i];
    // With 3 runs this is index 1; with 4 it is index 2, the slower of the middle two.
    return all[runs / 2];
}

} // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (runs < 1) runs = 1;
    uint64_t total = mib << 20;
    std::printf("%llu MiB through a socketpair between two processes, median of %d runs\n",
                static_cast<unsigned long long>(mib), runs);
    std::fflush(stdout); // before the ends are forked
    // Each row carries its own byte count because the byte-operation case moves only a quarter of
    // the data. The initialisers run in order, so every case is measured before the first row is
    // printed.
    struct Row {
        Run run;
        uint64_t bytes;
    } rows[] = {
        {median_of(runs, [&] { return plain("plain copy", total, false); }), total},
        {median_of(runs, [&] { return plain("plain copy, generated and checked", total, true); }),
         total},
        {median_of(runs, [&] { return ported("port services, bulk operations", total, false); }),
         total},
        {median_of(runs, [&] { return half("port sender to a plain reader", total, true); }),
         total},
        {median_of(runs, [&] { return half("plain sender to a port receiver", total, false); }),
         total},
        {median_of(runs, [&] { return ported("port services, byte operations", total / 4, true); }),
         total / 4},
    };
    int status = 0;
    for (const Row& r : rows) {
        print(r.run, r.bytes);
        if (!r.run.ok) status = 1;
    }
    return status;
}
