// Opening a line from its KSZ_COMn value, and putting the host back when it is closed or the
// program ends.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/line.h"
#include "platform/host/line_speed.h"
#include "platform/host/line_telnet.h"
#include "platform/host/terminal.h"

namespace {

// Given to each address a host name resolves to, not to the whole attempt: a name with three
// addresses that never answer takes about 30 s to be refused.
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int FLUSH_TIMEOUT_MS = 2000; // queued output at exit
constexpr int REAP_GRACE_MS = 1000;    // a spawned program's own time to finish after EOF
constexpr int REAP_TERM_MS = 500;      // after SIGTERM
// 1 MiB, four times LINE_RING_BYTES, so a spawned program can go on writing well after the input
// ring is full.
constexpr int PIPE_BYTES = 1 << 20;

// What must be put back for a unit; plain static data, as restorers want.
struct HostState {
    // Set by finish once the line is open and cleared by put_back_safe. While it is false the
    // restorers leave the unit's settings and descriptors alone, so nothing is restored or closed
    // twice.
    bool active;
    // True for what was opened here (path, TCP, pipes), which is closed at the end. Inherited
    // descriptors stay open and get their old flags back instead.
    bool owns_fds;
    bool termios_saved;
    // Set for devices with modem lines: their old settings go back without HUPCL, because with it
    // the last close would lower DTR and RTS at the far end.
    bool hupcl_kept_clear;
    termios saved_termios;
    int read_flags, write_flags; // -1 when not changed
    int read_fd, write_fd;
    pid_t child;
};

HostState host[LINE_UNITS];
bool restorer_added = false;

uint8_t farewell[LINE_UNITS][LINE_FAREWELL_MAX];
volatile sig_atomic_t farewell_count[LINE_UNITS];

// 4 units x 2 directions x 256 KiB, 2 MiB in all. Being static, the rings outlast every open and
// close, so a Line only points at them and nothing has to free them.
uint8_t rings[LINE_UNITS][2][LINE_RING_BYTES];

// The monotonic clock, so a change of the wall clock can neither stretch nor cut short the
// deadlines below.
uint64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

[[noreturn]] void refuse(uint8_t unit, const char* value, const char* why, const char* detail) {
    char text[768];
    int n = std::snprintf(text, sizeof text,
                          "\r\nKSZ: cannot use COM%d line KSZ_COM%d=\"%s\": %s%s%s\r\n", unit + 1,
                          unit + 1, value, why, detail ? ": " : "", detail ? detail : "");
    // snprintf returns the length the whole text would have had. For a value that does not fit,
    // that is more than the buffer holds, so the length is cut to the 767 characters really there.
    if (n > 0) {
        size_t len =
            static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
        ssize_t ignored = write(2, text, len);
        (void)ignored;
    }
    terminal_discard_unshown(); // "before anything is drawn": the message stays in view
    host_exit(3);
}

// Reads decimal digits only, with no sign or space, and leaves *end on the first character after
// them for the caller to judge. Checking the limit after each digit keeps v from overflowing
// however long the number is: 1000000 passes, 1000001 is refused.
bool parse_fd(const char* s, const char** end, int* fd) {
    if (*s < '0' || *s > '9') return false;
    long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s - '0');
        if (v > 1000000) return false;
        ++s;
    }
    *fd = static_cast<int>(v);
    *end = s;
    return true;
}

// Raw mode: every byte through unchanged, no flow control by the driver, no hang-up on close.
void make_raw(termios& t) {
    // CLOCAL makes the driver ignore carrier, so a DCD that drops is not turned into a hang-up of
    // the descriptor.
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // At least one byte per read: with VMIN at 0 a read from an idle terminal could return 0,
    // which looks just like end of file.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// A terminal: remember its settings, put it in raw mode and read what the UART should show.
void take_terminal(Line& l, HostState& h, int fd) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    h.saved_termios = t;
    h.termios_saved = true;
    l.tty = true;
    int bits = 0;
    // Whether TIOCMGET works is what tells a serial port from a pty, whatever the KSZ_COMn value
    // looked like. An inherited descriptor that turns out to be a terminal changes from LINE_FD to
    // one of these two kinds here.
    l.caps.modem_lines = ioctl(fd, TIOCMGET, &bits) == 0;
    l.kind = l.caps.modem_lines ? LINE_DEVICE : LINE_TTY;
    h.hupcl_kept_clear = l.caps.modem_lines;
    l.found_format = true;
    // Must come before make_raw, which changes t in place: afterwards the character size and
    // parity found would be those of raw mode.
    l.found = line_termios_format(t);
    if (l.caps.modem_lines) {
        l.found_dtr = (bits & TIOCM_DTR) != 0;
        l.found_rts = (bits & TIOCM_RTS) != 0;
        line_poll_modem(l);
    }
    make_raw(t);
    tcsetattr(fd, TCSANOW, &t);
}

// Returns the flags as they were before, for putting back, or -1 when they cannot be read, which
// put_back_safe takes as nothing to restore. The old flags matter for inherited descriptors, since
// O_NONBLOCK belongs to the open file and is seen by other processes that share it.
int set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

// The open_ functions share one way of reporting: "" is success, nullptr a failed system call that
// errno explains, and any other text the reason to show. line_open relies on telling the three
// apart.
const char* open_path(Line& l, HostState& h, const char* path) {
    // O_NONBLOCK keeps the open from waiting for carrier on a serial port, and O_NOCTTY keeps the
    // terminal from becoming the program's controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return "not a serial device or terminal";
    }
    h.owns_fds = true;
    l.read_fd = l.write_fd = fd;
    take_terminal(l, h, fd);
    return "";
}

// Checks both descriptors completely before changing either, so a refused pair is left as it was
// inherited.
const char* open_fds(Line& l, HostState& h, int rfd, int wfd) {
    int rflags = fcntl(rfd, F_GETFL);
    int wflags = fcntl(wfd, F_GETFL);
    if (rflags < 0 || wflags < 0) return "not an open descriptor";
    if ((rflags & O_ACCMODE) == O_WRONLY) return "the read descriptor is not open for reading";
    if ((wflags & O_ACCMODE) == O_RDONLY) return "the write descriptor is not open for writing";
    l.kind = LINE_FD;
    l.read_fd = rfd;
    l.write_fd = wfd;
    h.read_flags = set_nonblocking(rfd);
    h.write_flags = wfd == rfd ? -1 : set_nonblocking(wfd);
    if (isatty(rfd)) take_terminal(l, h, rfd);
    return "";
}

const char* open_tcp(Line& l, HostState& h, const char* where, char* detail, size_t size) {
    // The last colon separates the port, so the colons of an IPv6 address stay in the host part:
    // "[::1]:23" gives the name "[::1]" and port "23", and the brackets are then taken off to
    // leave "::1".
    const char* colon = std::strrchr(where, ':');
    if (colon == nullptr || colon[1] == '\0') return "expected tcp:HOST:PORT";
    char name[256];
    size_t len = static_cast<size_t>(colon - where);
    if (len >= sizeof name) return "host name too long";
    std::memcpy(name, where, len);
    name[len] = '\0';
    char* host_name = name;
    if (len >= 2 && name[0] == '[' && name[len - 1] == ']') {
        name[len - 1] = '\0';
        ++host_name;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host_name, colon + 1, &hints, &list);
    if (rc != 0) {
        std::snprintf(detail, size, "%s", gai_strerror(rc));
        return detail;
    }
    int fd = -1;
    int err = ECONNREFUSED;
    // Addresses are tried in the resolver's order until one connects. Each failure closes its
    // socket and sets fd back to -1, which keeps the loop going; the error of the last one is what
    // gets reported.
    for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            // A non-blocking connect is normally still under way here. The socket turns writable
            // on success and on failure alike, so SO_ERROR has to be read to know which it was.
            if (errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int r = poll(&p, 1, CONNECT_TIMEOUT_MS);
                int so = 0;
                socklen_t sl = sizeof so;
                if (r <= 0)
                    so = ETIMEDOUT;
                else
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl);
                if (so == 0) break;
                err = so;
            } else {
                err = errno;
            }
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) {
        std::snprintf(detail, size, "%s", std::strerror(err));
        return detail;
    }
    int one = 1;
    // Small writes, such as a single typed byte or an acknowledgement, leave at once instead of
    // waiting for the peer to confirm earlier data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    l.kind = LINE_TCP;
    l.read_fd = l.write_fd = fd;
    h.owns_fds = true;
    return "";
}

const char* open_exec(Line& l, HostState& h, const char* command) {
    // The program's messages would land inside the status screen: they go to a file, or nowhere.
    const char* errors = std::getenv("KSZ_EXEC_STDERR");
    if (errors == nullptr || *errors == '\0') errors = "/dev/null";
    int to_child[2], from_child[2];
    // Close-on-exec matters for end of file: if the spawned program inherited the write end of its
    // own input pipe, closing ours in put_back would never end its input. It also keeps these
    // pipes out of programs spawned for other units.
    if (pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return nullptr;
    }
    pid_t pid = fork();
    // errno is saved because the closes may change it, and line_open builds its message from it.
    if (pid < 0) {
        int e = errno;
        close(to_child[0]);
        close(to_child[1]);
        close(from_child[0]);
        close(from_child[1]);
        errno = e;
        return nullptr;
    }
    if (pid == 0) {
        // Above the standard descriptors first, so the dup2s cannot overwrite each other.
        int in = fcntl(to_child[0], F_DUPFD, 3);
        int out = fcntl(from_child[1], F_DUPFD, 3);
        dup2(in, 0);
        dup2(out, 1);
        int err = open(errors, O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY, 0644);
        if (err < 0) err = open("/dev/null", O_WRONLY);
        if (err >= 0) dup2(err, 2);
        // A group of its own, so the programs its shell starts are ended with it.
        setpgid(0, 0);
        // An ignored SIGPIPE and the signal mask both survive exec, so they are reset here;
        // otherwise the program would start with whatever this process had set.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        // Reached only when the shell could not be started. _exit skips the exit handlers and
        // buffered output copied from the parent, which must not run a second time in the child.
        _exit(127);
    }
    setpgid(pid, pid); // also here, so no signal can come before the child has done it
    close(to_child[0]);
    close(from_child[1]);
    l.kind = LINE_EXEC;
    l.read_fd = from_child[0];
    l.write_fd = to_child[1];
    l.child = pid;
    fcntl(l.read_fd, F_SETPIPE_SZ, PIPE_BYTES); // the output pipe keeps its size
    set_nonblocking(l.read_fd);
    set_nonblocking(l.write_fd);
    h.owns_fds = true;
    h.child = pid;
    return "";
}

// Hands the queued output to the host, for a bounded time.
void flush_output(Line& l) {
    uint64_t deadline = monotonic_ms() + FLUSH_TIMEOUT_MS;
    while (line_out_count(l) != 0 && !l.closed && l.write_fd >= 0) {
        // The deadline is looked at only when the host takes nothing, so a host that keeps
        // accepting bytes is served until the ring is empty.
        if (line_write(l) > 0) continue;
        uint64_t now = monotonic_ms();
        if (now >= deadline) break;
        pollfd p{l.write_fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(deadline - now));
    }
}

// True once the program is gone, including when waitpid fails because there is no such child any
// more. It looks every 5 ms, and at least once even when ms is 0.
bool reap_within(pid_t pid, int ms) {
    uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(ms);
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (monotonic_ms() >= deadline) return false;
        timespec ts{0, 5000000};
        nanosleep(&ts, nullptr);
    }
}

// The spawned program and whatever its shell started; the program alone when the group cannot
// be signalled.
void signal_program(pid_t pid, int sig) {
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

// The async-signal-safe part: settings and flags back, descriptors closed, child looked at.
void put_back_safe(HostState& h, bool drain) {
    if (!h.active) return;
    h.active = false;
    if (h.termios_saved) {
        termios t = h.saved_termios;
        if (h.hupcl_kept_clear) t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        // TCSADRAIN lets what the driver still queues go out at the line's own speed and format
        // before the old ones return. TCSANOW does not wait, which the path after a fault needs.
        tcsetattr(h.read_fd, drain ? TCSADRAIN : TCSANOW, &t);
    }
    if (h.read_flags >= 0) fcntl(h.read_fd, F_SETFL, h.read_flags);
    if (h.write_flags >= 0) fcntl(h.write_fd, F_SETFL, h.write_flags);
    if (h.owns_fds) {
        close(h.read_fd);
        if (h.write_fd != h.read_fd) close(h.write_fd);
    }
}

// The order counts: the ring is flushed while the descriptors are still open, and closing them is
// what tells a spawned program to finish. One that ends within 1000 ms is sent no signal; one that
// does not gets SIGTERM, 500 ms more, then SIGKILL and a last wait of up to 500 ms, about 2 s in
// all. Units are handled one after another, so these times add up.
void put_back(uint8_t unit) {
    HostState& h = host[unit];
    if (!h.active) return;
    Line& l = line_units[unit];
    flush_output(l);
    put_back_safe(h, l.kind == LINE_DEVICE);
    if (h.child > 0) {
        // The program saw end of file when its descriptors closed; give it time to finish.
        if (!reap_within(h.child, REAP_GRACE_MS)) {
            signal_program(h.child, SIGTERM);
            bool ended = reap_within(h.child, REAP_TERM_MS);
            // Also when the program ended: a part of its group that ignores SIGTERM goes too.
            signal_program(h.child, SIGKILL);
            if (!ended) reap_within(h.child, REAP_TERM_MS);
        }
        h.child = -1;
    }
}

void restore_all() {
    for (uint8_t i = 0; i < LINE_UNITS; ++i)
        put_back(i);
}

// Runs after a fault, so it does not touch the rings or wait for a child: output still in a ring
// is lost, and only the farewell is sent.
void restore_all_safe() {
    for (uint8_t i = 0; i < LINE_UNITS; ++i) {
        size_t n = static_cast<size_t>(farewell_count[i]);
        // The farewell has to go before put_back_safe, which may close the descriptor. A count
        // left set for a closed unit does nothing, since active is false by then.
        if (n != 0 && host[i].active && host[i].write_fd >= 0) {
            // Only async-signal-safe calls here; the flags are put back just below.
            fcntl(host[i].write_fd, F_SETFL, fcntl(host[i].write_fd, F_GETFL) | O_NONBLOCK);
            ssize_t ignored = write(host[i].write_fd, farewell[i], n);
            (void)ignored;
        }
        put_back_safe(host[i], false);
        if (host[i].child > 0) {
            int status;
            waitpid(host[i].child, &status, WNOHANG);
        }
    }
}

// Resets both halves of a unit's state before an open_ function fills them in. The restorers are
// registered once, by the first unit opened, and cover all of them.
void begin(uint8_t unit) {
    if (!restorer_added) {
        restorer_added = true;
        host_add_restorer(HostRestorer{restore_all, restore_all_safe});
    }
    Line& l = line_units[unit];
    l = Line{};
    l.in = rings[unit][0];
    l.out = rings[unit][1];
    HostState& h = host[unit];
    h = HostState{};
    // HostState{} leaves zeros, and 0 would count as flags to put back, so "not changed" has to be
    // set explicitly.
    h.read_flags = h.write_flags = -1;
    h.child = -1;
}

// Runs after the open_ function has settled kind, descriptors and modem_lines, from which the
// capabilities are derived. An open that is refused never gets here, so its unit stays inactive
// for the restorers.
void finish(uint8_t unit) {
    Line& l = line_units[unit];
    HostState& h = host[unit];
    h.active = l.read_fd >= 0;
    h.read_fd = l.read_fd;
    h.write_fd = l.write_fd;
    // The console must never draw on a line nor read keys from it.
    console_note_line_fd(l.read_fd);
    console_note_line_fd(l.write_fd);
    const char* pace = std::getenv("KSZ_PACE");
    LineCaps& c = l.caps;
    c.carries = l.kind != LINE_NONE;
    // Real devices are left out even with KSZ_PACE=1, because their hardware already sets the
    // rate.
    c.paced = pace != nullptr && std::strcmp(pace, "1") == 0 && !c.modem_lines && c.carries;
    c.queues_output = l.kind == LINE_DEVICE;
    // The first match wins, so the order matters: a pty gives LINE_BATCH_PACED with KSZ_PACE=1 and
    // LINE_BATCH_NONE without it, a TCP line or pipe LINE_BATCH_SHORT, and a detached unit
    // LINE_BATCH_NONE.
    c.read_batch = l.kind == LINE_DEVICE           ? LINE_BATCH_NONE
                   : c.paced                       ? LINE_BATCH_PACED
                   : (l.tty || l.kind == LINE_TTY) ? LINE_BATCH_NONE
                   : c.carries                     ? LINE_BATCH_SHORT
                                                   : LINE_BATCH_NONE;
}

} // namespace

void line_set_fault_farewell(uint8_t unit, const uint8_t* bytes, size_t count) {
    if (unit >= LINE_UNITS) return;
    if (count > LINE_FAREWELL_MAX) count = LINE_FAREWELL_MAX;
    // The count is 0 while the bytes are being replaced, so a signal arriving in between sends
    // nothing instead of a mix of two messages. Longer input is cut to LINE_FAREWELL_MAX.
    farewell_count[unit] = 0;
    if (count != 0) std::memcpy(farewell[unit], bytes, count);
    farewell_count[unit] = static_cast<sig_atomic_t>(count);
}

// Goes by prefix; a value with none of the known ones is taken as a path and reported as
// LINE_DEVICE, so a misspelt prefix only shows up when the open fails. The kind is provisional for
// paths and descriptors, since take_terminal may change it. The text points into value, which must
// outlive the result.
bool line_parse(const char* value, LineValue* parsed, const char** message) {
    *parsed = LineValue{LINE_NONE, -1, -1, value, false};
    if (value == nullptr || *value == '\0') {
        *message = "empty value";
        return false;
    }
    if (std::strncmp(value, "fd:", 3) == 0) {
        const char* p = value + 3;
        int r, w;
        if (!parse_fd(p, &p, &r)) {
            *message = "expected fd:R,W or fd:N";
            return false;
        }
        // One number serves both directions: "fd:5" reads and writes 5, while "fd:3,4" reads 3 and
        // writes 4. Anything left after the numbers is refused.
        w = r;
        if (*p == ',' && !parse_fd(p + 1, &p, &w)) {
            *message = "expected fd:R,W or fd:N";
            return false;
        }
        if (*p != '\0') {
            *message = "expected fd:R,W or fd:N";
            return false;
        }
        *parsed = LineValue{LINE_FD, r, w, value + 3, false};
        return true;
    }
    bool telnet = std::strncmp(value, "telnet:", 7) == 0;
    if (telnet || std::strncmp(value, "tcp:", 4) == 0) {
        const char* where = value + (telnet ? 7 : 4);
        const char* colon = std::strrchr(where, ':');
        if (colon == nullptr || colon == where || colon[1] == '\0') {
            *message = telnet ? "expected telnet:HOST:PORT" : "expected tcp:HOST:PORT";
            return false;
        }
        *parsed = LineValue{LINE_TCP, -1, -1, where, telnet};
        return true;
    }
    if (std::strncmp(value, "exec:", 5) == 0) {
        if (value[5] == '\0') {
            *message = "expected exec:COMMAND";
            return false;
        }
        *parsed = LineValue{LINE_EXEC, -1, -1, value + 5, false};
        return true;
    }
    *parsed = LineValue{LINE_DEVICE, -1, -1, value, false};
    return true;
}

void line_open(uint8_t unit) {
    // Wraps instead of failing, so the array indexes below stay within the four units.
    unit &= 3;
    char name[] = "KSZ_COM1";
    name[7] = static_cast<char>('1' + unit);
    char fallback[] = "/dev/ttyS0";
    fallback[9] = static_cast<char>('0' + unit);
    const char* value = std::getenv(name);
    // The fallback is for an unset variable only; one that is set but empty is refused by
    // line_parse. Unit 2, for example, reads KSZ_COM3 and falls back to /dev/ttyS2.
    if (value == nullptr) value = fallback;
    LineValue parsed;
    const char* message = nullptr;
    if (!line_parse(value, &parsed, &message)) refuse(unit, value, message, nullptr);
    begin(unit);
    Line& l = line_units[unit];
    HostState& h = host[unit];
    char detail[256];
    const char* result = nullptr;
    switch (parsed.kind) {
    case LINE_FD:
        result = open_fds(l, h, parsed.read_fd, parsed.write_fd);
        break;
    case LINE_TCP:
        result = open_tcp(l, h, parsed.text, detail, sizeof detail);
        break;
    case LINE_EXEC:
        result = open_exec(l, h, parsed.text);
        break;
    default:
        result = open_path(l, h, parsed.text);
        break;
    }
    if (result == nullptr) refuse(unit, value, "cannot open", std::strerror(errno));
    if (*result != '\0') refuse(unit, value, result, nullptr);
    finish(unit);
    const char* telnet = std::getenv("KSZ_TELNET");
    // KSZ_TELNET=1 turns telnet on for every line opened here, whatever its kind, while the
    // telnet: prefix does so for one. It is attached after finish, when the descriptors and
    // capabilities are in place.
    if (parsed.telnet || (telnet != nullptr && std::strcmp(telnet, "1") == 0)) {
        l.telnet = line_telnet_attach(unit);
        line_telnet_flush(l); // the start-up requests, before anything else is sent
    }
}

void line_note_configured(int unit) {
    for (int u = 0; u < LINE_UNITS; ++u) {
        if (unit >= 0 && u != unit) continue;
        char name[] = "KSZ_COM1";
        name[7] = static_cast<char>('1' + u);
        LineValue parsed;
        const char* message = nullptr;
        // An unset variable fails to parse and is skipped, which is right here: its fallback is a
        // path and names no descriptor. Bad values are passed over silently, as line_open reports
        // them.
        if (!line_parse(std::getenv(name), &parsed, &message) || parsed.kind != LINE_FD) continue;
        console_note_line_fd(parsed.read_fd);
        console_note_line_fd(parsed.write_fd);
    }
}

void line_open_fds(uint8_t unit, int read_fd, int write_fd) {
    unit &= 3;
    begin(unit);
    if (read_fd >= 0) {
        Line& l = line_units[unit];
        // A negative write_fd means read_fd serves both directions.
        const char* result = open_fds(l, host[unit], read_fd, write_fd < 0 ? read_fd : write_fd);
        if (*result != '\0') refuse(unit, "fd", result, nullptr);
    }
    finish(unit);
}

void line_close(uint8_t unit) {
    unit &= 3;
    // Must come before the Line is reset, because put_back flushes through its ring and write
    // descriptor and looks at its kind.
    put_back(unit);
    Line& l = line_units[unit];
    uint8_t* in = l.in;
    uint8_t* out = l.out;
    l = Line{};
    // The rings stay attached, so the inline ring operations still have memory behind them on a
    // closed unit. Everything else is back to its defaults: LINE_NONE, no descriptors and both
    // rings empty.
    l.in = in;
    l.out = out;
}
