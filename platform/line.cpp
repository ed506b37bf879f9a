// Moving bytes between a line's rings and its host descriptors, and the host side of the line's
// settings: speed and format, modem lines, break.
#include "platform/line.h"

#include "platform/clock.h"
#include "platform/line_telnet.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr uint32_t MASK = LINE_RING_BYTES - 1;

// Up to two pieces of a ring between free-running positions from and to.
int ring_pieces(uint8_t* ring, uint32_t from, uint32_t to, iovec* iov) {
    uint32_t start = from & MASK;
    uint32_t len = to - from;
    uint32_t first = LINE_RING_BYTES - start;
    if (len <= first) {
        iov[0] = {ring + start, len};
        return 1;
    }
    iov[0] = {ring + start, first};
    iov[1] = {ring, len - first};
    return 2;
}

// Errors that mean "not now" rather than "the peer is gone".
bool transient(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

struct SpeedEntry {
    uint32_t bps;
    speed_t code;
};
constexpr SpeedEntry speeds[] = {
    {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

// The standard speed nearest to bps.
speed_t speed_code(uint32_t bps) {
    const SpeedEntry* best = &speeds[0];
    for (const SpeedEntry& e : speeds) {
        uint32_t d = e.bps > bps ? e.bps - bps : bps - e.bps;
        uint32_t bd = best->bps > bps ? best->bps - bps : bps - best->bps;
        if (d < bd) best = &e;
    }
    return best->code;
}

} // namespace

Line line_units[LINE_UNITS];

uint32_t line_read(Line& l) {
    if (l.read_done || l.closed || l.read_fd < 0) return 0;
    uint32_t held = line_in_count(l);
    if (held >= l.read_limit) return 0;
    iovec iov[2];
    int n = ring_pieces(l.in, l.in_tail, l.in_head + l.read_limit, iov);
    ssize_t got = l.telnet ? line_telnet_readv(l, iov, n) : readv(l.read_fd, iov, n);
    if (got > 0) {
        l.in_tail += static_cast<uint32_t>(got);
        return static_cast<uint32_t>(got);
    }
    if (got < 0 && transient(errno)) {
        // The peer can no longer be answered: what it had sent is all there will be.
        if (l.write_failed) l.read_done = true;
        return 0;
    }
    l.read_done = true; // end of file, hang-up (EIO on a pty) or a dead connection
    return 0;
}

uint32_t line_write(Line& l) {
    if (l.closed || l.write_failed || l.write_fd < 0) {
        l.out_head = l.out_tail;
        return 0;
    }
    if (line_out_count(l) == 0) {
        l.write_stuck = false;
        return 0;
    }
    iovec iov[2];
    int n = ring_pieces(l.out, l.out_head, l.out_tail, iov);
    ssize_t put = l.telnet ? line_telnet_writev(l, iov, n) : writev(l.write_fd, iov, n);
    if (put > 0) {
        l.out_head += static_cast<uint32_t>(put);
        l.write_stuck = false;
        return static_cast<uint32_t>(put);
    }
    if (put < 0 && transient(errno)) {
        if (l.kind == LINE_DEVICE) return 0;
        uint64_t now = clock_now_ns();
        if (!l.write_stuck) {
            l.write_stuck = true;
            l.write_stuck_since = now;
            return 0;
        }
        if (now - l.write_stuck_since < LINE_STALL_NS) return 0;
    }
    // The peer is gone (EPIPE, a reset, a hang-up, a vanished device) or has stopped reading:
    // what was queued goes nowhere.
    l.write_failed = true;
    l.out_head = l.out_tail;
    return 0;
}

int line_poll_fds(const Line& l, int* fds, short* events, int max) {
    if (l.closed || max <= 0) return 0;
    int n = 0;
    short rd = (!l.read_done && l.read_fd >= 0 && line_in_count(l) < l.read_limit) ? POLLIN : 0;
    short wr = (l.write_fd >= 0 && line_out_count(l) != 0) ? POLLOUT : 0;
    if (rd && wr && l.read_fd == l.write_fd) {
        fds[0] = l.read_fd;
        events[0] = POLLIN | POLLOUT;
        return 1;
    }
    if (rd) {
        fds[n] = l.read_fd;
        events[n++] = POLLIN;
    }
    if (wr && n < max) {
        fds[n] = l.write_fd;
        events[n++] = POLLOUT;
    }
    return n;
}

void line_apply_format(Line& l, uint16_t divisor, uint8_t lcr) {
    if (!l.tty || l.read_fd < 0) return;
    termios t;
    if (tcgetattr(l.read_fd, &t) != 0) return;
    speed_t code = speed_code(115200u / (divisor ? divisor : 1));
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    static constexpr tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    t.c_cflag |= sizes[lcr & 3];
    if (lcr & 0x04) t.c_cflag |= CSTOPB;
    if (lcr & 0x08) {
        t.c_cflag |= PARENB;
        if (!(lcr & 0x10)) t.c_cflag |= PARODD;
        if (lcr & 0x20) t.c_cflag |= CMSPAR;
    }
    tcsetattr(l.read_fd, TCSANOW, &t);
}

void line_set_modem(Line& l, bool dtr, bool rts) {
    if (!l.modem_lines || l.closed) return;
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if (on) ioctl(l.read_fd, TIOCMBIS, &on);
    if (off) ioctl(l.read_fd, TIOCMBIC, &off);
}

void line_set_break(Line& l, bool on) {
    if (l.kind != LINE_DEVICE || l.closed) return;
    if (on) {
        tcdrain(l.write_fd); // the break follows the bytes before it
        ioctl(l.write_fd, TIOCSBRK);
    } else {
        ioctl(l.write_fd, TIOCCBRK);
    }
}

bool line_poll_modem(Line& l) {
    if (!l.modem_lines || l.closed) return false;
    int bits = 0;
    if (ioctl(l.read_fd, TIOCMGET, &bits) != 0) {
        if (!transient(errno)) l.read_done = true;
        return false;
    }
    uint8_t msr =
        static_cast<uint8_t>(((bits & TIOCM_CTS) ? 0x10 : 0) | ((bits & TIOCM_DSR) ? 0x20 : 0) |
                             ((bits & TIOCM_RNG) ? 0x40 : 0) | ((bits & TIOCM_CAR) ? 0x80 : 0));
    if (msr == l.device_msr) return false;
    l.device_msr = msr;
    return true;
}
