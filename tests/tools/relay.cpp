// ksz_relay: a line between two ends that misbehaves on purpose.
//
// It copies bytes between end A and end B and, per direction, can pace them to a bit rate
// (10 bits per byte), flip bits at a seeded rate or at given offsets, drop bytes, insert noise,
// stall for a while, and cut the whole link after N bytes. At the end it prints what it did.
//
//   ksz_relay [options] [--] [COMMAND ARGS...]
//
// Ends (-a, -b): stdio (fds 0 and 1; the default for A), fd:R,W, fd:N, exec:CMD (sh -c, on a
// socketpair; the default for B when a COMMAND follows), ptyexec:CMD (the child on a raw pty),
// pty:LINK (a raw pty whose slave is linked at LINK for a program that opens a path).
//
// Faults: --ab LIST, --ba LIST, --both LIST, where LIST is comma-separated key=value:
//   rate=BPS       pace to BPS bits per second, 10 bits per byte
//   flip=P         each byte has one random bit flipped with probability P
//   drop=P         each byte is lost with probability P
//   noise=P        before each byte a random byte is inserted with probability P
//   start=N        random faults only from input byte N on (leaves the handshake alone)
//   at=O1:O2:...   flip bit 0 of the bytes at these input offsets
//   stall=N:S      after N bytes, this direction passes nothing for S seconds
//   freeze=N:S     after N bytes in this direction, both directions pass nothing for S seconds
//   cut=N          after N bytes have passed this direction, close both ends
//   zrinit16=1     clear the CRC-32 capability in hex ZRINIT headers going this way, so a
//                  receiver without an option for it is taken as a CRC-16 receiver
//   zrinitesc=1    set the escape-all wish in hex ZRINIT headers going this way, for a receiver
//                  without an option for it
// Other options: --seed N, --window BYTES (most bytes held per direction), --sndbuf BYTES
// (send buffer of the socket given to an exec child), --report FILE, --quiet,
// --child-wait S (how long to wait for a child once the link has ended before killing it).
// --trace FILE writes every delivery as "seconds direction count hex-bytes", one per line.
// SIGTERM or SIGINT end the relay as if the link had ended, report included.
//
// Exit status: the child's exit status (128 + signal when it was killed), or 0 without a child;
// 2 on a usage or set-up error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

volatile sig_atomic_t stop_requested = 0;
void on_term(int) {
    stop_requested = 1;
}

[[noreturn]] void die(const char* what, const char* detail = nullptr) {
    std::fprintf(stderr, "ksz_relay: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    std::exit(2);
}

struct Faults {
    double rate = 0;
    double flip = 0, drop = 0, noise = 0;
    uint64_t start = 0;
    std::vector<uint64_t> at;
    bool zrinit16 = false;
    bool zrinitesc = false;
    bool has_stall = false, has_freeze = false, has_cut = false;
    uint64_t stall_after = 0, freeze_after = 0, cut_after = 0;
    double stall_s = 0, freeze_s = 0;
};

struct End {
    int in = -1, out = -1; // what we read from, what we write to
    pid_t child = -1;
    bool is_pty = false;
    int held_slave = -1; // pty:LINK keeps its slave open so the master never reads EIO early
    std::string link;
};

// Positions of random events are drawn from the seeded generator as gaps between events, so a
// given seed and input give the same faults whatever the timing.
struct EventStream {
    double p = 0;
    uint64_t next = UINT64_MAX;
    void arm(double prob, uint64_t from, std::mt19937_64& rng) {
        p = prob;
        next = p > 0 ? from + gap(rng) : UINT64_MAX;
    }
    uint64_t gap(std::mt19937_64& rng) const {
        if (p >= 1) return 0;
        double u = double(rng() >> 11) * 0x1.0p-53;
        if (u <= 0) u = 0x1.0p-53;
        double g = std::floor(std::log(u) / std::log1p(-p));
        return g > 1e18 ? uint64_t(1e18) : uint64_t(g);
    }
    bool hit(uint64_t pos, std::mt19937_64& rng) {
        if (pos != next) return false;
        next = pos + 1 + gap(rng);
        return true;
    }
};

struct Direction {
    explicit Direction(const char* n) : name(n) {}
    const char* name;
    Faults f;
    std::mt19937_64 rng;
    EventStream flips, drops, noises;
    size_t at_index = 0;
    std::vector<uint8_t> buf; // bytes read, faults applied, not yet written
    size_t head = 0;
    uint64_t in = 0, out = 0, n_flip = 0, n_drop = 0, n_noise = 0, n_stall = 0, n_zrinit16 = 0,
             n_zrinitesc = 0;
    double line_free = 0; // pacing: when the line finishes the byte before the next one
    double stalled_until = 0;
    bool stall_done = false, freeze_done = false;
    bool eof = false, closed_out = false;
    double last_read = 0;
    size_t pending() const { return buf.size() - head; }
};

struct Relay {
    End a, b;
    Direction ab{"ab"}, ba{"ba"};
    size_t window = 0;
    int sndbuf = 0;
    uint64_t seed = 1;
    double child_wait = 30;
    std::string report;
    FILE* trace = nullptr;
    bool quiet = false;
    bool cut = false;
    double freeze_until = 0;
    double started = 0;
};

Relay R;

double parse_double(const std::string& s) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end) die("bad number", s.c_str());
    return v;
}

uint64_t parse_u64(const std::string& s) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (end == s.c_str() || *end) die("bad count", s.c_str());
    return v;
}

void parse_pair(const std::string& v, uint64_t& n, double& s) {
    size_t c = v.find(':');
    if (c == std::string::npos) die("expected N:SECONDS", v.c_str());
    n = parse_u64(v.substr(0, c));
    s = parse_double(v.substr(c + 1));
}

void parse_faults(const std::string& list, Faults& f) {
    size_t pos = 0;
    while (pos < list.size()) {
        size_t comma = list.find(',', pos);
        std::string item =
            list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? list.size() : comma + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos) die("expected key=value", item.c_str());
        std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        if (k == "rate")
            f.rate = parse_double(v);
        else if (k == "flip")
            f.flip = parse_double(v);
        else if (k == "drop")
            f.drop = parse_double(v);
        else if (k == "noise")
            f.noise = parse_double(v);
        else if (k == "start")
            f.start = parse_u64(v);
        else if (k == "at") {
            size_t p = 0;
            while (p <= v.size()) {
                size_t c = v.find(':', p);
                f.at.push_back(
                    parse_u64(v.substr(p, c == std::string::npos ? std::string::npos : c - p)));
                if (c == std::string::npos) break;
                p = c + 1;
            }
            std::sort(f.at.begin(), f.at.end());
        } else if (k == "stall") {
            parse_pair(v, f.stall_after, f.stall_s);
            f.has_stall = true;
        } else if (k == "freeze") {
            parse_pair(v, f.freeze_after, f.freeze_s);
            f.has_freeze = true;
        } else if (k == "zrinit16") {
            f.zrinit16 = parse_u64(v) != 0;
        } else if (k == "zrinitesc") {
            f.zrinitesc = parse_u64(v) != 0;
        } else if (k == "cut") {
            f.cut_after = parse_u64(v);
            f.has_cut = true;
        } else
            die("unknown fault", k.c_str());
        if ((k == "flip" || k == "drop" || k == "noise") &&
            (f.flip < 0 || f.flip > 1 || f.drop < 0 || f.drop > 1 || f.noise < 0 || f.noise > 1))
            die("probability out of range", item.c_str());
    }
}

void set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void make_raw(int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

int open_pty_master(std::string& slave_name) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) die("cannot open a pty", strerror(errno));
    const char* name = ptsname(m);
    if (!name) die("no pty slave name");
    slave_name = name;
    int s = open(name, O_RDWR | O_NOCTTY);
    if (s < 0) die("cannot open pty slave", name);
    make_raw(s);
    close(s);
    return m;
}

pid_t spawn(const std::string& cmd, int line_fd) {
    pid_t pid = fork();
    if (pid < 0) die("fork failed", strerror(errno));
    if (pid == 0) {
        // A session of its own: no controlling terminal, so a peer never draws on ours.
        setsid();
        dup2(line_fd, 0);
        dup2(line_fd, 1);
        if (line_fd > 2) close(line_fd);
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void open_end(const std::string& spec, End& e) {
    if (spec == "stdio") {
        e.in = 0;
        e.out = 1;
    } else if (spec.rfind("fd:", 0) == 0) {
        std::string v = spec.substr(3);
        size_t c = v.find(',');
        e.in = int(parse_u64(v.substr(0, c)));
        e.out = c == std::string::npos ? e.in : int(parse_u64(v.substr(c + 1)));
    } else if (spec.rfind("exec:", 0) == 0) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) die("socketpair failed", strerror(errno));
        if (R.sndbuf > 0) {
            setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &R.sndbuf, sizeof R.sndbuf);
            setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &R.sndbuf, sizeof R.sndbuf);
        }
        fcntl(sv[0], F_SETFD, FD_CLOEXEC);
        e.child = spawn(spec.substr(5), sv[1]);
        close(sv[1]);
        e.in = e.out = sv[0];
    } else if (spec.rfind("ptyexec:", 0) == 0) {
        std::string slave;
        int m = open_pty_master(slave);
        fcntl(m, F_SETFD, FD_CLOEXEC);
        int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
        if (s < 0) die("cannot open pty slave", slave.c_str());
        e.child = spawn(spec.substr(8), s);
        close(s);
        e.in = e.out = m;
        e.is_pty = true;
    } else if (spec.rfind("pty:", 0) == 0) {
        std::string slave;
        int m = open_pty_master(slave);
        fcntl(m, F_SETFD, FD_CLOEXEC);
        e.link = spec.substr(4);
        unlink(e.link.c_str());
        if (symlink(slave.c_str(), e.link.c_str()) != 0) die("cannot link pty", e.link.c_str());
        e.held_slave = open(slave.c_str(), O_RDWR | O_NOCTTY);
        fcntl(e.held_slave, F_SETFD, FD_CLOEXEC);
        e.in = e.out = m;
        e.is_pty = true;
    } else {
        die("unknown end", spec.c_str());
    }
    set_nonblock(e.in);
    if (e.out != e.in) set_nonblock(e.out);
}

void arm(Direction& d, uint64_t salt) {
    d.rng.seed(R.seed * 0x9E3779B97F4A7C15ull + salt);
    d.flips.arm(d.f.flip, d.f.start, d.rng);
    d.drops.arm(d.f.drop, d.f.start, d.rng);
    d.noises.arm(d.f.noise, d.f.start, d.rng);
}

// Applies the faults to newly read bytes and appends what survives to the direction's buffer.
void take_in(Direction& d, const uint8_t* p, size_t n) {
    bool any_random = d.f.flip > 0 || d.f.drop > 0 || d.f.noise > 0;
    if (!any_random && d.at_index >= d.f.at.size()) {
        d.buf.insert(d.buf.end(), p, p + n);
        d.in += n;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        uint64_t pos = d.in++;
        uint8_t c = p[i];
        if (d.noises.hit(pos, d.rng)) {
            d.buf.push_back(uint8_t(d.rng()));
            ++d.n_noise;
        }
        if (d.drops.hit(pos, d.rng)) {
            ++d.n_drop;
            continue;
        }
        if (d.flips.hit(pos, d.rng)) {
            c ^= uint8_t(1u << (d.rng() % 8));
            ++d.n_flip;
        }
        while (d.at_index < d.f.at.size() && d.f.at[d.at_index] < pos)
            ++d.at_index;
        if (d.at_index < d.f.at.size() && d.f.at[d.at_index] == pos) {
            c ^= 0x01;
            ++d.n_flip;
            ++d.at_index;
        }
        d.buf.push_back(c);
    }
}

uint16_t crc16_xmodem(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A hex ZRINIT header still held in the buffer: "**", ZDLE, "B", then type 01, ZP0..ZP3 and the
// CRC as lower-case hex. Clears CANFC32 (20h) and/or sets ESCCTL (40h) in ZF0 (ZP3) as the
// direction's options ask, and writes the CRC anew.
void rewrite_zrinit(Direction& d, size_t from) {
    static const char hexd[] = "0123456789abcdef";
    const size_t len = 4 + 14;
    for (size_t i = std::max(from, d.head); i + len <= d.buf.size(); ++i) {
        uint8_t* h = d.buf.data() + i;
        if (!(h[0] == '*' && h[1] == '*' && h[2] == 0x18 && h[3] == 'B' && h[4] == '0' &&
              h[5] == '1'))
            continue;
        uint8_t bytes[5];
        bool ok = true;
        for (int k = 0; k < 5 && ok; ++k) {
            int hi = hex_value(h[4 + 2 * k]), lo = hex_value(h[5 + 2 * k]);
            ok = hi >= 0 && lo >= 0;
            bytes[k] = uint8_t(hi * 16 + lo);
        }
        if (!ok) continue;
        uint8_t was = bytes[4];
        if (d.f.zrinit16 && (was & 0x20)) {
            bytes[4] &= uint8_t(~0x20);
            ++d.n_zrinit16;
        }
        if (d.f.zrinitesc && !(was & 0x40)) {
            bytes[4] |= 0x40;
            ++d.n_zrinitesc;
        }
        if (bytes[4] == was) continue;
        h[4 + 8] = uint8_t(hexd[bytes[4] >> 4]);
        h[5 + 8] = uint8_t(hexd[bytes[4] & 15]);
        uint16_t crc = crc16_xmodem(bytes, 5);
        h[14] = uint8_t(hexd[(crc >> 12) & 15]);
        h[15] = uint8_t(hexd[(crc >> 8) & 15]);
        h[16] = uint8_t(hexd[(crc >> 4) & 15]);
        h[17] = uint8_t(hexd[crc & 15]);
    }
}

void close_end(End& e) {
    if (e.in >= 0) close(e.in);
    if (e.out >= 0 && e.out != e.in) close(e.out);
    e.in = e.out = -1;
    if (e.held_slave >= 0) close(e.held_slave);
    e.held_slave = -1;
}

void do_cut() {
    R.cut = true;
    close_end(R.a);
    close_end(R.b);
}

// How many buffered bytes may be written now; sets `wake` to when more may go.
size_t writable_now(Direction& d, double t, double& wake) {
    size_t n = d.pending();
    if (n == 0) return 0;
    double until = std::max(d.stalled_until, R.freeze_until);
    if (t < until) {
        wake = std::min(wake, until);
        return 0;
    }
    // A 64-bit room below n fits n's type, also where size_t is 32 bits.
    auto cap = [&n](uint64_t room) {
        if (room < n) n = static_cast<size_t>(room);
    };
    if (d.f.has_cut) cap(d.f.cut_after - std::min(d.f.cut_after, d.out));
    auto limit_to = [&](bool armed, bool done, uint64_t after) {
        if (armed && !done && d.out < after) cap(after - d.out);
    };
    limit_to(d.f.has_stall, d.stall_done, d.f.stall_after);
    limit_to(d.f.has_freeze, d.freeze_done, d.f.freeze_after);
    if (d.f.rate > 0 && n > 0) {
        double bt = 10.0 / d.f.rate;
        // A stalled line banks no time: the next byte starts when the stall ends.
        if (until > 0 && d.line_free < until) d.line_free = until;
        double ready = std::floor((t - d.line_free) / bt + 1e-9);
        size_t k = ready <= 0 ? 0 : size_t(std::min<double>(ready, double(n)));
        if (k < n) wake = std::min(wake, d.line_free + double(k + 1) * bt);
        n = k;
    }
    return n;
}

// After a write, starts the stall, freeze or cut that this direction's count has reached.
void after_write(Direction& d, double t) {
    if (d.f.has_stall && !d.stall_done && d.out >= d.f.stall_after) {
        d.stall_done = true;
        d.stalled_until = t + d.f.stall_s;
        ++d.n_stall;
    }
    if (d.f.has_freeze && !d.freeze_done && d.out >= d.f.freeze_after) {
        d.freeze_done = true;
        R.freeze_until = t + d.f.freeze_s;
        ++d.n_stall;
    }
    if (d.f.has_cut && d.out >= d.f.cut_after) do_cut();
}

bool child_alive(End& e, int& status) {
    if (e.child <= 0) return false;
    pid_t r = waitpid(e.child, &status, WNOHANG);
    if (r == e.child) {
        e.child = -(status + 1000000); // remembered as reaped
        return false;
    }
    return r == 0;
}

int exit_status_of(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}

struct ChildResult {
    bool had = false;
    int code = 0;
};

ChildResult reap(End& e, double deadline) {
    ChildResult r;
    if (e.child == -1) return r;
    r.had = true;
    int st = 0;
    if (e.child < -1) {
        r.code = exit_status_of(-e.child - 1000000);
        return r;
    }
    bool termed = false;
    for (;;) {
        pid_t w = waitpid(e.child, &st, WNOHANG);
        if (w == e.child) break;
        double t = now_s();
        if (t > deadline && !termed) {
            kill(e.child, SIGTERM);
            termed = true;
            deadline = t + 2;
        } else if (t > deadline && termed) {
            kill(e.child, SIGKILL);
            waitpid(e.child, &st, 0);
            break;
        }
        usleep(5000);
    }
    e.child = -1;
    r.code = exit_status_of(st);
    return r;
}

void emit_report(const ChildResult& ca, const ChildResult& cb) {
    char line[1024];
    auto dir = [](const Direction& d, char* out, size_t size) {
        std::snprintf(out, size,
                      "%s_in=%" PRIu64 " %s_out=%" PRIu64 " %s_flip=%" PRIu64 " %s_drop=%" PRIu64
                      " %s_noise=%" PRIu64 " %s_stall=%" PRIu64 " %s_zrinit16=%" PRIu64
                      " %s_zrinitesc=%" PRIu64,
                      d.name, d.in, d.name, d.out, d.name, d.n_flip, d.name, d.n_drop, d.name,
                      d.n_noise, d.name, d.n_stall, d.name, d.n_zrinit16, d.name, d.n_zrinitesc);
    };
    char s1[400], s2[400];
    dir(R.ab, s1, sizeof s1);
    dir(R.ba, s2, sizeof s2);
    std::snprintf(line, sizeof line, "relay: %s %s cut=%d child_a=%d child_b=%d secs=%.3f\n", s1,
                  s2, R.cut ? 1 : 0, ca.had ? ca.code : -1, cb.had ? cb.code : -1,
                  now_s() - R.started);
    if (!R.quiet) std::fputs(line, stderr);
    if (!R.report.empty()) {
        FILE* f = std::fopen(R.report.c_str(), "w");
        if (f) {
            std::fputs(line, f);
            std::fclose(f);
        }
    }
}

// Reads what the direction may hold from `from`; false once the source has ended.
void pump_in(Direction& d, int from) {
    if (d.eof || from < 0) return;
    size_t room = R.window > d.pending() ? R.window - d.pending() : 0;
    if (room == 0) return;
    uint8_t tmp[65536];
    ssize_t n = read(from, tmp, std::min(room, sizeof tmp));
    if (n > 0) {
        if (d.head > 0 && d.head == d.buf.size()) {
            d.buf.clear();
            d.head = 0;
        }
        double t = now_s();
        if (d.pending() == 0 && d.f.rate > 0) d.line_free = std::max(d.line_free, t);
        size_t before = d.buf.size();
        take_in(d, tmp, size_t(n));
        if (d.f.zrinit16 || d.f.zrinitesc) rewrite_zrinit(d, before >= 17 ? before - 17 : 0);
        d.last_read = t;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        d.eof = true; // end of file, or EIO from a pty whose far side has gone
    }
}

void pump_out(Direction& d, int to, double t, double& wake) {
    if (to < 0 || d.closed_out) return;
    size_t n = writable_now(d, t, wake);
    if (n == 0) return;
    ssize_t w = write(to, d.buf.data() + d.head, n);
    if (w > 0) {
        if (R.trace) {
            std::fprintf(R.trace, "%.6f %s %zd ", t - R.started, d.name, w);
            for (ssize_t k = 0; k < w; ++k)
                std::fprintf(R.trace, "%02x", d.buf[d.head + size_t(k)]);
            std::fputc('\n', R.trace);
        }
        d.head += size_t(w);
        d.out += uint64_t(w);
        if (d.f.rate > 0) d.line_free += double(w) * 10.0 / d.f.rate;
        if (d.head == d.buf.size()) {
            d.buf.clear();
            d.head = 0;
        } else if (d.head > (1u << 20)) {
            d.buf.erase(d.buf.begin(), d.buf.begin() + long(d.head));
            d.head = 0;
        }
        after_write(d, t);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        d.closed_out = true; // the far side has gone: what is left is lost with the line
        d.buf.clear();
        d.head = 0;
    }
}

void finish_direction(Direction& d, End& to) {
    // Source ended and everything is delivered: pass the end on.
    if (!d.eof || d.pending() > 0 || d.closed_out || to.out < 0) return;
    d.closed_out = true;
    if (to.is_pty) return; // a pty cannot be half-closed; the child's exit ends it
    if (shutdown(to.out, SHUT_WR) != 0 && to.out != to.in) {
        close(to.out);
        to.out = -1;
    }
}

void usage() {
    std::fputs("usage: ksz_relay [-a END] [-b END] [--ab|--ba|--both FAULTS] [--seed N] "
               "[--window N] [--sndbuf N] [--report FILE] [--quiet] [--child-wait S] "
               "[--] [COMMAND...]\n",
               stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::string a_spec = "stdio", b_spec;
    std::string ab_list, ba_list, both_list;
    bool window_set = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string o = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (o == "--") {
            ++i;
            break;
        }
        if (o.empty() || o[0] != '-') break;
        if (o == "-a")
            a_spec = val();
        else if (o == "-b")
            b_spec = val();
        else if (o == "--ab")
            ab_list += "," + val();
        else if (o == "--ba")
            ba_list += "," + val();
        else if (o == "--both")
            both_list += "," + val();
        else if (o == "--seed")
            R.seed = parse_u64(val());
        else if (o == "--window") {
            R.window = size_t(parse_u64(val()));
            window_set = true;
        } else if (o == "--sndbuf")
            R.sndbuf = int(parse_u64(val()));
        else if (o == "--report")
            R.report = val();
        else if (o == "--quiet")
            R.quiet = true;
        else if (o == "--trace") {
            R.trace = std::fopen(val().c_str(), "w");
            if (!R.trace) die("cannot write the trace");
        } else if (o == "--child-wait")
            R.child_wait = parse_double(val());
        else
            usage();
    }
    if (i < argc) {
        std::string cmd;
        for (; i < argc; ++i) {
            if (!cmd.empty()) cmd += ' ';
            cmd += argv[i];
        }
        if (b_spec.empty())
            b_spec = "exec:" + cmd;
        else
            usage();
    }
    if (b_spec.empty()) usage();
    auto strip = [](std::string& s) {
        while (!s.empty() && s[0] == ',')
            s.erase(0, 1);
    };
    strip(both_list);
    strip(ab_list);
    strip(ba_list);
    parse_faults(both_list, R.ab.f);
    parse_faults(both_list, R.ba.f);
    parse_faults(ab_list, R.ab.f);
    parse_faults(ba_list, R.ba.f);
    if (!window_set) R.window = (R.ab.f.rate > 0 || R.ba.f.rate > 0) ? 1024 : 256 * 1024;
    if (R.window == 0) R.window = 1;

    R.started = now_s();
    open_end(a_spec, R.a);
    open_end(b_spec, R.b);
    arm(R.ab, 1);
    arm(R.ba, 2);

    double child_gone_at = -1;
    for (;;) {
        if (R.cut || stop_requested) break;
        double t = now_s();
        double wake = t + 1.0;
        pump_out(R.ab, R.b.out, t, wake);
        if (R.cut) break;
        pump_out(R.ba, R.a.out, t, wake);
        if (R.cut) break;
        finish_direction(R.ab, R.b);
        finish_direction(R.ba, R.a);

        int st = 0;
        bool b_child = R.b.child != -1;
        bool b_alive = child_alive(R.b, st);
        bool b_done = R.ba.eof && R.ba.pending() == 0;
        if (b_child && !b_alive && child_gone_at < 0) child_gone_at = t;
        // The run is over when both sources have ended and all is delivered, or when B's
        // program has exited and what it said has been passed on.
        bool a_done = R.ab.eof && R.ab.pending() == 0;
        if (a_done && b_done) break;
        // A grandchild may keep B's descriptor open after the program itself has gone.
        bool b_quiet = R.ba.pending() == 0 && t - std::max(child_gone_at, R.ba.last_read) > 0.5;
        if (b_child && !b_alive && (b_done || R.ba.closed_out || b_quiet)) break;
        if (R.ab.closed_out && R.ba.closed_out) break;
        // Both programs have closed their ends: nobody is left to take what a stall holds back.
        if (R.ab.eof && R.ba.eof && !b_child && R.a.child == -1) break;

        pollfd fds[4];
        int nf = 0;
        int a_in_i = -1, b_in_i = -1;
        auto want = [&](int fd, short ev) {
            if (fd < 0) return -1;
            for (int k = 0; k < nf; ++k)
                if (fds[k].fd == fd) {
                    fds[k].events |= ev;
                    return k;
                }
            fds[nf] = {fd, ev, 0};
            return nf++;
        };
        if (!R.ab.eof && R.ab.pending() < R.window) a_in_i = want(R.a.in, POLLIN);
        if (!R.ba.eof && R.ba.pending() < R.window) b_in_i = want(R.b.in, POLLIN);
        double w2 = t + 1.0;
        if (R.ab.pending() && !R.ab.closed_out && writable_now(R.ab, t, w2) > 0)
            want(R.b.out, POLLOUT);
        if (R.ba.pending() && !R.ba.closed_out && writable_now(R.ba, t, w2) > 0)
            want(R.a.out, POLLOUT);
        wake = std::min(wake, w2);
        if (b_child && !b_alive) wake = std::min(wake, t + 0.02);
        double dt = std::max(0.0, wake - now_s());
        timespec ts{time_t(dt), long((dt - std::floor(dt)) * 1e9)};
        ppoll(fds, nfds_t(nf), &ts, nullptr);
        if (a_in_i >= 0 && (fds[a_in_i].revents & (POLLIN | POLLHUP | POLLERR)))
            pump_in(R.ab, R.a.in);
        if (b_in_i >= 0 && (fds[b_in_i].revents & (POLLIN | POLLHUP | POLLERR)))
            pump_in(R.ba, R.b.in);
    }

    close_end(R.a);
    close_end(R.b);
    if (!R.b.link.empty()) unlink(R.b.link.c_str());
    if (!R.a.link.empty()) unlink(R.a.link.c_str());
    double deadline = now_s() + R.child_wait;
    ChildResult ca = reap(R.a, deadline);
    ChildResult cb = reap(R.b, deadline);
    emit_report(ca, cb);
    if (R.trace) std::fclose(R.trace);
    if (cb.had) return cb.code;
    if (ca.had) return ca.code;
    return 0;
}
