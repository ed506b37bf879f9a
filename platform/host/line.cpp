// Moving bytes between a line's rings and its host descriptors, and the host side of the line's
// settings: speed and format, modem lines, break.
#include "platform/host/line.h"

#include "platform/host/clock.h"
#include "platform/host/line_speed.h"
#include "platform/host/line_telnet.h"

#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// ---- what the host holds of our output ----

constexpr uint8_t QUERY_OUTQ = 1;     // terminals and sockets (SIOCOUTQ is TIOCOUTQ)
constexpr uint8_t QUERY_FIONREAD = 2; // a pipe tells what it holds at either end
constexpr uint8_t QUERY_UNSENT = 3;   // TCP: what is not yet sent
constexpr uint8_t QUERY_NONE = 0xFF;
// Drain is measured over at least this much time while the queue stays busy; a socket counts
// its buffers, which leave in whole writes, so shorter samples see steps.
constexpr uint64_t SAMPLE_NS = 3 * TICK_NS;
constexpr uint64_t RATE_MAX = 1ull << 32; // units a second: far beyond any line
// A line seen to drain (over a busy sample) at a rate that gives a budget below this, under
// about 75 KB/s, is slow: it is woken for once a batch, since every wake-up costs; a faster one,
// or one whose rate is still being found out, a few times a batch, so it never runs dry.
constexpr uint64_t SLOW_BUDGET = 8192;
// A wake-up for room comes no sooner than this, so a queue that drains in steps is not polled.
constexpr uint64_t DUE_MIN_NS = 2000000;

// A TCP connection, whether opened here or inherited. Its plain queue request counts bytes sent
// and not yet acknowledged as well: those are on the network, and counted as queued they would
// hold a link whose round trip is longer than the budget below its speed, the rate seen
// shrinking with every round trip.
bool is_tcp(int fd) {
    int protocol = 0;
    socklen_t len = sizeof protocol;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
}

// The host's queue in its units, or -1 when it does not tell.
int64_t host_queue(Line& l) {
    if (l.write_fd < 0 || l.queue_query == QUERY_NONE) return -1;
    int q = 0;
    if (l.queue_query == 0 && is_tcp(l.write_fd)) l.queue_query = QUERY_UNSENT;
    if (l.queue_query == QUERY_UNSENT) {
        if (ioctl(l.write_fd, SIOCOUTQNSD, &q) == 0) return q < 0 ? 0 : q;
        l.queue_query = QUERY_NONE;
        return -1;
    }
    if (l.queue_query != QUERY_FIONREAD && ioctl(l.write_fd, TIOCOUTQ, &q) == 0) {
        l.queue_query = QUERY_OUTQ;
        return q < 0 ? 0 : q;
    }
    if (l.queue_query != QUERY_OUTQ && ioctl(l.write_fd, FIONREAD, &q) == 0) {
        l.queue_query = QUERY_FIONREAD;
        return q < 0 ? 0 : q;
    }
    l.queue_query = QUERY_NONE;
    return -1;
}

// The queue budget in bytes.
uint64_t budget_bytes(const Line& l) {
    uint64_t b = l.drain_per_s * (LINE_QUEUE_TICKS * TICK_NS) / 1000000000ull;
    b = b < LINE_QUEUE_FLOOR ? LINE_QUEUE_FLOOR : b > LINE_QUEUE_CAP ? LINE_QUEUE_CAP : b;
    return b < l.window.bytes ? b : l.window.bytes;
}

// No look at the host's queue: the ring alone is held to the window.
void set_blind_limit(Line& l) {
    l.out_limit = l.window.bytes < LINE_OUT_LIMIT ? l.window.bytes : LINE_OUT_LIMIT;
}

void set_limit(Line& l) {
    if (l.queue_query == QUERY_NONE) return set_blind_limit(l);
    uint64_t budget = budget_bytes(l);
    uint64_t room = budget > l.host_bytes ? budget - l.host_bytes : 0;
    l.out_limit = static_cast<uint32_t>(room < LINE_OUT_LIMIT ? room : LINE_OUT_LIMIT);
}

// The queue ran dry: the line drains at least this fast. At most four times the estimate each
// time, since a buffer further on (a relay's, a modem's) may swallow a burst at once and look
// like speed; a line that is truly faster runs dry again at once and grows on.
void raise_rate(Line& l, uint64_t bytes, uint64_t ns) {
    if (l.fixed_rate) return;
    uint64_t rate = ns == 0 ? RATE_MAX : bytes * 1000000000ull / ns;
    uint64_t most = 4 * l.drain_per_s;
    if (rate > most) rate = most;
    if (rate > RATE_MAX) rate = RATE_MAX;
    if (rate > l.drain_per_s) l.drain_per_s = rate;
}

void forget_writes(Line& l) {
    l.writes_n = 0;
    l.host_bytes = 0;
}

// A write the host now holds, as the units it added.
void note_write(Line& l, uint32_t bytes, uint32_t units) {
    if (units == 0) units = 1;
    if (l.writes_n == 16) {
        l.write_bytes[15] += bytes;
        l.write_units[15] += units;
    } else {
        l.write_bytes[l.writes_n] = bytes;
        l.write_units[l.writes_n++] = units;
    }
    l.host_bytes += bytes;
}

// Bytes of ours that left with `units` of the host's queue: whole writes from the front, and of
// a write partly gone (a pipe, a terminal) its share.
uint32_t take_writes(Line& l, uint32_t units) {
    uint32_t bytes = 0, k = 0;
    while (k < l.writes_n && units >= l.write_units[k]) {
        units -= l.write_units[k];
        bytes += l.write_bytes[k++];
    }
    if (k < l.writes_n && units > 0) {
        uint32_t part = static_cast<uint32_t>(static_cast<uint64_t>(l.write_bytes[k]) * units /
                                              l.write_units[k]);
        l.write_bytes[k] -= part;
        l.write_units[k] -= units;
        bytes += part;
    }
    for (uint32_t i = k; i < l.writes_n; ++i) {
        l.write_bytes[i - k] = l.write_bytes[i];
        l.write_units[i - k] = l.write_units[i];
    }
    l.writes_n = static_cast<uint8_t>(l.writes_n - k);
    l.host_bytes = bytes < l.host_bytes ? l.host_bytes - bytes : 0;
    return bytes;
}

// A look at the host's queue: what left since the last look is the line's drain.
void observe(Line& l, int64_t q, uint64_t now) {
    uint32_t prev = l.host_queued;
    uint64_t dt = now - l.looked_at;
    uint32_t cur = static_cast<uint32_t>(q);
    if (prev > 0) {
        uint32_t drained = prev > cur ? take_writes(l, prev - cur) : 0;
        if (cur == 0) {
            drained += l.host_bytes;
            forget_writes(l);
        }
        l.sample_bytes += drained;
        l.sample_ns += dt;
        line_window_clean(l.window, drained);
        if (cur > 0) l.sample_busy_ns += dt;
        if (drained > 0) l.drain_seen_at = now;
        uint64_t busy = l.sample_busy_ns;
        if (cur > 0 && drained > 0) l.starved = false; // drains without running dry
        if (cur == 0 && busy < SAMPLE_NS) {
            l.starved = true;
            bool held = l.out_held;
            l.out_held = false;
            // Only on a good part of the budget: a short message (a header, a handshake) that a
            // buffer further on swallows whole says nothing of the line, and raised on it the
            // budget would queue many times what the line holds for seconds.
            if (held && 4 * l.sample_bytes >= budget_bytes(l))
                raise_rate(l, l.sample_bytes, l.sample_ns);
            l.sample_bytes = l.sample_ns = l.sample_busy_ns = 0;
        } else if (busy >= SAMPLE_NS && drained > 0) {
            // Seen busy for long enough (a socket frees a write only once all of it is read, so
            // a queue may go from full to empty at one look): what the line itself takes. A
            // queue found empty was busy for about half the last interval more.
            if (!l.fixed_rate) {
                uint64_t ns = cur == 0 ? busy + dt / 2 : busy;
                uint64_t rate = l.sample_bytes * 1000000000ull / ns;
                l.drain_per_s = (3 * l.drain_per_s + rate) / 4;
                if (l.drain_per_s == 0) l.drain_per_s = 1;
                l.rate_seen = true;
            }
            l.sample_bytes = l.sample_ns = l.sample_busy_ns = 0;
        }
    } else {
        forget_writes(l);
        l.sample_bytes = l.sample_ns = l.sample_busy_ns = 0;
        l.drain_seen_at = now;
    }
    l.host_queued = cur;
    l.looked_at = now;
}

} // namespace

Line line_units[LINE_UNITS];

void line_out_look(Line& l) {
    if (l.host_queued == 0 && l.out_limit != 0) return; // nothing outstanding: limit stands
    // A queue known to drain slowly is looked at once it can have drained enough to take more,
    // not at every service before (every tick, every wake): a look sooner would find what the
    // last one found.
    uint64_t due = line_out_slow(l) ? line_out_due(l) : 0;
    bool at_due = due != 0 && clock_now_ns() >= due;
    if (line_out_at_ticks(l) && !l.write_failed && !at_due) return;
    int64_t q = host_queue(l);
    if (q < 0) {
        l.host_queued = 0;
        forget_writes(l);
        set_blind_limit(l);
        return;
    }
    uint64_t now = clock_now_ns();
    observe(l, q, now);
    set_limit(l);
    // Known slow once found still holding when due; a queue found dry before it was due drains
    // faster than believed, and is looked at on every service until its rate is found.
    if (l.host_queued != 0 ? at_due : !at_due) l.slow_held = at_due;
    // A peer that is there but takes nothing of a held queue for longer than any protocol
    // time-out has stopped reading. A device's CTS may hold its output back for as long as the
    // other end wants.
    if (l.host_queued != 0 && l.kind != LINE_DEVICE && now - l.drain_seen_at >= LINE_STALL_NS) {
        l.write_failed = true;
        l.out_head = l.out_tail;
    }
}

void line_drop_output(Line& l) {
    l.out_head = l.out_tail;
    // A terminal's queue can be taken back; a pipe's or a socket's cannot, and their budget
    // keeps them short.
    if (!l.tty || l.closed || l.write_fd < 0 || tcflush(l.write_fd, TCOFLUSH) != 0) return;
    l.host_queued = 0;
    forget_writes(l);
    l.out_held = false;
    l.sample_bytes = l.sample_ns = l.sample_busy_ns = 0;
    set_limit(l);
}

void line_note_wasted(Line& l, uint32_t wasted) {
    line_window_wasted(l.window, wasted, l.host_bytes + line_out_count(l));
    set_limit(l);
}

bool line_out_slow(const Line& l) {
    return l.rate_seen && budget_bytes(l) < SLOW_BUDGET;
}

bool line_out_at_ticks(const Line& l) {
    return l.slow_held && line_out_slow(l);
}

uint64_t line_out_due(const Line& l) {
    if (l.closed || l.write_failed || l.host_queued == 0) return 0;
    uint64_t budget = budget_bytes(l);
    if (l.host_bytes < budget / 2 || l.drain_per_s == 0) return 0;
    uint64_t over = l.host_bytes - budget / 2;
    // A quarter of the time it should take on a fast line, and on a slow one all of it: a line
    // faster than believed is found out soon (its queue is found empty, and the rate seen
    // raises the budget), at a few looks per batch, while a slow queue that moves at the rate
    // believed is looked at once a batch, not many times while nothing has left. After the
    // queue was found run dry, more often.
    uint64_t wait = over * 1000000000ull / l.drain_per_s;
    bool slow = line_out_slow(l);
    // A fast line drains half the budget sooner than the least wait: it is looked at then.
    uint64_t least = budget / 32 * 1000000000ull / l.drain_per_s;
    if (least > DUE_MIN_NS) least = DUE_MIN_NS;
    uint64_t soonest = l.looked_at + least;
    if (slow) {
        // Counted from when the queue last changed (a write, or a drain seen), not from the
        // last look: first when half the budget should be left, then when all of it should be
        // gone (a socket frees a write only once all of it is read). Only a line slower than
        // believed is looked at again sooner.
        uint64_t from = l.wrote_at > l.drain_seen_at ? l.wrote_at : l.drain_seen_at;
        uint64_t half = from + wait;
        uint64_t all = from + l.host_bytes * 1000000000ull / l.drain_per_s;
        if (half > l.looked_at) return half > soonest ? half : soonest;
        if (all > l.looked_at) return all > soonest ? all : soonest;
    }
    wait = slow ? wait / (l.starved ? 2 : 1) : wait / (l.starved ? 16 : 4);
    return l.looked_at + (wait > least ? wait : least);
}

uint32_t line_read(Line& l, uint32_t most) {
    if (l.read_done || l.closed || l.read_fd < 0) return 0;
    uint32_t held = line_in_count(l);
    if (held >= l.read_limit || most == 0) return 0;
    uint32_t room = l.read_limit - held;
    iovec iov[2];
    int n = ring_pieces(l.in, l.in_tail, l.in_tail + (most < room ? most : room), iov);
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
    // A queue last seen empty, with nothing written since, is empty still: no need to ask.
    bool known_empty = l.host_queued == 0 && l.queue_query != 0 && l.queue_query != QUERY_NONE;
    int64_t before = known_empty ? 0 : host_queue(l);
    uint64_t write_at = before >= 0 ? clock_now_ns() : 0;
    if (before >= 0) observe(l, before, write_at);
    ssize_t put = l.telnet ? line_telnet_writev(l, iov, n) : writev(l.write_fd, iov, n);
    if (put > 0) {
        l.out_head += static_cast<uint32_t>(put);
        l.write_stuck = false;
        l.wrote_at = write_at != 0 ? write_at : clock_now_ns();
        int64_t after = before >= 0 ? host_queue(l) : -1;
        if (after >= 0) {
            uint64_t bytes = static_cast<uint64_t>(put);
            if (after == 0) {
                // The host passed it all on at once.
                if (l.out_held) raise_rate(l, bytes, clock_now_ns() - write_at);
                l.out_held = false;
                forget_writes(l);
            } else {
                if (l.host_queued == 0) l.drain_seen_at = write_at;
                int64_t added = after > before ? after - before : 0;
                note_write(l, static_cast<uint32_t>(bytes), static_cast<uint32_t>(added));
            }
            l.host_queued = static_cast<uint32_t>(after);
            set_limit(l);
        }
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

speed_t line_speed_code(uint32_t bps) {
    const SpeedEntry* best = &speeds[0];
    for (const SpeedEntry& e : speeds) {
        uint32_t d = e.bps > bps ? e.bps - bps : bps - e.bps;
        uint32_t bd = best->bps > bps ? best->bps - bps : bps - best->bps;
        if (d < bd) best = &e;
    }
    return best->code;
}

namespace {

constexpr tcflag_t data_sizes[4] = {CS5, CS6, CS7, CS8}; // 5 to 8 data bits
constexpr tcflag_t PARITY_FLAGS = PARENB | PARODD | CMSPAR;
constexpr tcflag_t parity_flags[5] = {0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR,
                                      PARENB | CMSPAR}; // by LineParity

} // namespace

void line_termios_set(termios* t, const LineFormat& f) {
    speed_t code = line_speed_code(f.bps);
    cfsetispeed(t, code);
    cfsetospeed(t, code);
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARITY_FLAGS);
    t->c_cflag |= data_sizes[(f.data_bits - 5) & 3];
    if (f.stop_bits == 2) t->c_cflag |= CSTOPB;
    t->c_cflag |= parity_flags[f.parity <= LINE_PARITY_SPACE ? f.parity : LINE_PARITY_NONE];
}

LineFormat line_termios_format(const termios& t) {
    LineFormat f;
    f.bps = line_speed_bps(cfgetospeed(&t));
    f.data_bits = 8;
    for (uint8_t n = 0; n < 4; ++n)
        if ((t.c_cflag & CSIZE) == data_sizes[n]) f.data_bits = static_cast<uint8_t>(5 + n);
    f.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    // Without PARENB the other two flags say nothing; with it, they tell the four kinds apart.
    tcflag_t p = t.c_cflag & PARITY_FLAGS;
    if (p & PARENB)
        for (uint8_t k = 1; k <= LINE_PARITY_SPACE; ++k)
            if (p == parity_flags[k]) f.parity = static_cast<LineParity>(k);
    return f;
}

uint32_t line_speed_bps(speed_t code) {
    for (const SpeedEntry& e : speeds)
        if (e.code == code) return e.bps;
    return 115200;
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

void line_apply_format(Line& l, const LineFormat& f) {
    uint64_t per_s = f.bps / f.byte_bits;
    l.drain_per_s = per_s ? per_s : 1;
    l.rate_seen = false;
    l.read_limit =
        l.caps.paced ? static_cast<uint32_t>(2 * TICK_NS / f.byte_ns) + 64 : LINE_IN_LIMIT;
    l.fixed_rate = l.kind == LINE_DEVICE;
    set_limit(l);
    if (!l.tty || l.read_fd < 0) return;
    termios t;
    if (tcgetattr(l.read_fd, &t) != 0) return;
    line_termios_set(&t, f);
    tcsetattr(l.read_fd, TCSANOW, &t);
}

void line_set_modem(Line& l, bool dtr, bool rts) {
    if (!l.caps.modem_lines || l.closed) return;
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
    if (!l.caps.modem_lines || l.closed) return false;
    int bits = 0;
    if (ioctl(l.read_fd, TIOCMGET, &bits) != 0) {
        if (!transient(errno)) l.read_done = true;
        return false;
    }
    uint8_t lines = static_cast<uint8_t>(
        ((bits & TIOCM_CTS) ? LINE_MODEM_CTS : 0) | ((bits & TIOCM_DSR) ? LINE_MODEM_DSR : 0) |
        ((bits & TIOCM_RNG) ? LINE_MODEM_RI : 0) | ((bits & TIOCM_CAR) ? LINE_MODEM_DCD : 0));
    if (lines == l.device_lines) return false;
    l.device_lines = lines;
    return true;
}
