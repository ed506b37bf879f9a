// The 16550A model. The receive FIFO is a window on the front of the line's input ring: bytes
// are admitted into it (up to the FIFO depth) only while RTS is raised, so a full ring pushes back
// on the peer instead of losing bytes. The holding register reads empty whenever the line can
// take a byte. Status reads catch up with the host, so polling the line status sees it change.
//
// Every byte crosses these registers several times, so the common cases (an unpaced line with
// room, bytes waiting or the host known to be dry) are decided by a flag or two; everything else
// goes the long way.
#include "platform/machine/uart.h"

#include <poll.h>

#include "platform/machine/uart_quick.h"
#include "platform/machine/uart_regs.h"

#include "platform/host/clock.h"
#include "platform/host/line.h"
#include "platform/machine/idle.h"
#include "platform/machine/pic.h"
#include "platform/machine/tick.h"

namespace {

constexpr uint32_t OUT_RESERVE = UART_OUT_RESERVE;
// After the host refused output, retry on every 64th status read only.
constexpr uint32_t TX_RETRY_MASK = 63;
// How late a paced line's wake-up for the bytes it holds may be.
constexpr uint64_t PACED_WAKE_SLACK_NS = 200000;
// While a paced line holds bytes that are not yet due, it is not watched for more: it wakes once
// the held bytes are due, and no sooner than this after now, taking in one read what arrived
// meanwhile. A peer that trickles a few bytes at a time would otherwise wake us for each few.
constexpr uint64_t PACED_BATCH_NS = 2000000;
// An unpaced line whose read found only a little (less than a quarter of a read) has a sender
// slower than the program: it is not read or watched again for a while, so the next read takes a
// batch instead of waking the program for every few bytes the sender writes. A fast stream keeps
// finding full reads and never waits. A sender that writes in pieces (1 KiB, say) is left alone
// only briefly: its socket fills within a couple of milliseconds, and a longer wait would hold it
// back. A trickle (a line at a modem's rate behind a socket, a few bytes a read) to a program
// that is not sending waits as long as a paced line does, or it wakes a receiver some 4000 times
// a second for nothing. Paced lines wait PACED_BATCH_NS after every read.
constexpr uint64_t UNPACED_BATCH_NS = 250000;
constexpr uint32_t TRICKLE_BYTES = 256;
constexpr uint64_t TRICKLE_BATCH_NS = PACED_BATCH_NS;
constexpr uint64_t SENT_LATELY_NS = 10000000;
// Waits after a short read are for a stream: until this much came since a program that is
// sending last wrote, what comes is an answer (headers, a file's offer, a small file whole), and
// each of its pieces is read as soon as it is there.
constexpr uint32_t STREAM_BYTES = 8192;

using Unit = UartUnit;

constexpr Unit power_on_state(uint8_t unit) {
    Unit u{};
    u.line = &line_units[unit];
    u.number = unit;
    u.irq = UART_COM_PORTS[unit].irq;
    // As a board program leaves a port: 9600 bits per second, 8N1, DTR and RTS up.
    u.dll = 12;
    u.lcr = UART_LCR_WLEN8;
    u.mcr = UART_MCR_DTR | UART_MCR_RTS;
    u.msr_lines = UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD;
    u.thre_last = true;
    u.rx_caught_up = true;
    return u;
}

} // namespace

constinit UartUnit uart_units[LINE_UNITS] = {power_on_state(0), power_on_state(1),
                                             power_on_state(2), power_on_state(3)};

namespace {

Unit (&units)[LINE_UNITS] = uart_units;

inline uint32_t fifo_depth(const Unit& u) {
    return (u.fcr & UART_FCR_ENABLE_FIFO) ? UART_FIFO_DEPTH : 1;
}
inline bool line_live(const Line& l) {
    return !l.closed && l.caps.carries;
}

inline void update_irq(Unit& u) {
    bool want =
        (u.mcr & UART_MCR_OUT2) &&
        (((u.ier & UART_IER_RDI) && u.fifo_n) || ((u.ier & UART_IER_THRI) && u.thre_pending) ||
         ((u.ier & UART_IER_RLSI) && u.lsr_errors) || ((u.ier & UART_IER_MSI) && u.msr_delta));
    if (want == u.irq_out) return;
    u.irq_out = want;
    pic_set_level(u.irq, u.number, want);
}

uint16_t divisor_of(const Unit& u) {
    return static_cast<uint16_t>(u.dll | (u.dlm << 8));
}

// The host line follows the divisor and format in effect; the model times bytes by them.
void program_line(Unit& u) {
    LineFormat f = uart_line_format(u.applied_divisor, u.applied_format);
    u.byte_ns = f.byte_ns;
    line_apply_format(*u.line, f);
}

// What the inline register paths may do until the next access that takes the long way. Every
// one of those ends here, as does the idle call's service: nothing else changes the state.
void refresh_quick(Unit& u) {
    const Line& l = *u.line;
    u.rbr_quick = u.attached && !(u.lcr & UART_LCR_DLAB);
    u.msr_quick = u.attached && u.msr_delta == 0;
    bool status = u.attached && u.tx_quick && u.lsr_errors == 0;
    u.lsr_quick_data =
        status ? static_cast<uint8_t>(UART_LSR_DR | UART_LSR_THRE | UART_LSR_TEMT) : 0;
    u.lsr_quick_idle = status && u.rx_dry && line_in_count(l) == 0
                           ? static_cast<uint8_t>(UART_LSR_THRE | UART_LSR_TEMT)
                           : 0;
    // A pending transmitter-empty cause is taken down by the inline path itself.
    bool thr = u.rbr_quick && !(u.lcr & UART_LCR_SBC) && u.tx_quick;
    uint32_t free = line_out_free(l);
    u.tx_room = thr && free > UART_OUT_RESERVE ? free - UART_OUT_RESERVE - 1 : 0;
    u.tx_paced_run = u.rbr_quick && !(u.lcr & UART_LCR_SBC) && l.caps.paced &&
                     !l.caps.queues_output && line_live(l) && u.lsr_errors == 0;
}

// The host settings follow the divisor and format once the divisor latch is closed.
void apply_format(Unit& u) {
    if (u.lcr & UART_LCR_DLAB) return;
    uint8_t format = u.lcr & UART_LCR_FORMAT;
    if (divisor_of(u) == u.applied_divisor && format == u.applied_format) return;
    u.applied_divisor = divisor_of(u);
    u.applied_format = format;
    program_line(u);
}

// The transmitter may run this far ahead of the clock on a paced line: its FIFO, plus one tick,
// since the idle call wakes at least once a tick to let the next bytes go.
uint64_t paced_window(const Unit& u) {
    return u.byte_ns * UART_FIFO_DEPTH + TICK_NS;
}

// Where a paced transmitter's room ends: the window, and once the window was full, short of it
// by a FIFO's worth less a byte, so that it takes bytes again only when a FIFO's worth fits. A
// program slower than a byte's time between two looks would otherwise write the line a byte a
// look. The idle call wakes at least once a tick, and the window holds a FIFO's worth beyond
// the tick, so waiting for one leaves no gap on the wire.
inline uint64_t paced_room_end(const Unit& u, uint64_t now) {
    uint64_t end = now + paced_window(u);
    return u.thre_last ? end : end - (UART_FIFO_DEPTH - 1) * u.byte_ns;
}

[[gnu::noinline]] void carrier_lost(Unit& u) {
    Line& l = *u.line;
    l.closed = true;
    l.out_head = l.out_tail;
    u.tx_quick = false;
    if (u.carrier_seen_lost) return;
    u.carrier_seen_lost = true;
    if (u.msr_lines & UART_MSR_DCD) {
        u.msr_lines &= static_cast<uint8_t>(~UART_MSR_DCD);
        u.msr_delta |= UART_MSR_DDCD;
    }
}

[[gnu::noinline]] void admit_paced(Unit& u, uint32_t avail, uint32_t want) {
    uint64_t now = clock_now_ns();
    // A receiver that had taken everything was idle: the new bytes start arriving now.
    if (u.rx_caught_up && u.rx_busy_until < now) u.rx_busy_until = now;
    uint32_t n = u.fifo_n;
    while (n < want && u.rx_busy_until + u.byte_ns <= now) {
        u.rx_busy_until += u.byte_ns;
        ++n;
    }
    u.fifo_n = n;
    u.rx_caught_up = n == avail;
}

// Admits input bytes into the receive FIFO while RTS is up (on a paced line, only the bytes
// whose time has come).
inline void admit(Unit& u) {
    Line& l = *u.line;
    uint32_t avail = line_in_count(l);
    if (u.fifo_n >= avail || !(u.mcr & UART_MCR_RTS)) return;
    uint32_t want = avail < fifo_depth(u) ? avail : fifo_depth(u);
    if (want <= u.fifo_n) return;
    if (l.caps.paced)
        admit_paced(u, avail, want);
    else
        u.fifo_n = want;
}

// A line with output on its way, or sent lately (a fast line takes every write at once): what
// comes back (a request to go back) must be seen at once, since every moment it waits costs what
// the line carries meanwhile.
inline bool sending(const Line& l) {
    return line_out_count(l) != 0 || l.host_queued != 0 ||
           clock_now_ns() - l.wrote_at < SENT_LATELY_NS;
}

// How long the host is left alone after a read that found bytes, so that the next read takes a
// batch (0: not at all). A paced line takes in one read what arrived in PACED_BATCH_NS, as its
// bytes come in at their rate whoever asks; an unpaced socket or pipe waits after a short read
// only. A terminal hands over a few KiB a read however long it is left (so waiting would only
// slow it), a serial device keeps its own time, and a test's virtual clock moves a tick at a time.
inline uint64_t batch_ns(Unit& u, uint32_t got) {
    const Line& l = *u.line;
    if (l.wrote_at != u.rx_counted_from) {
        u.rx_counted_from = l.wrote_at;
        u.rx_since_write = 0;
    }
    if (u.rx_since_write < STREAM_BYTES) u.rx_since_write += got;
    if (clock_is_virtual()) return 0;
    switch (l.caps.read_batch) {
    case LINE_BATCH_PACED:
        return PACED_BATCH_NS;
    case LINE_BATCH_SHORT:
        if (got >= l.read_limit / 4) return 0;
        if (!sending(l)) return got < TRICKLE_BYTES ? TRICKLE_BATCH_NS : UNPACED_BATCH_NS;
        return u.rx_since_write < STREAM_BYTES ? 0 : UNPACED_BATCH_NS;
    default:
        return 0;
    }
}

// Whether a batch is still being waited for; a wait that is over ends here. From the idle call
// (idle), a wait that began with a read finding nothing ends once all output is handed over on
// an unpaced line: the program is waiting for the answer to it.
inline bool batch_waits(Unit& u, bool idle = false) {
    if (u.rx_batch_until == 0) return false;
    bool answer_due =
        idle && u.rx_batch_after_nothing && !u.line->caps.paced && line_out_count(*u.line) == 0;
    if (clock_now_ns() < u.rx_batch_until && !answer_due) return true;
    u.rx_batch_until = 0;
    // The batch is what the wait was for: it is read now, without first asking the poll (which
    // did not watch the line meanwhile), so the paced model's bytes follow on without a gap.
    u.rx_seen_ready = true;
    return false;
}

// After the input ran dry: the peer's end of file becomes carrier loss.
inline void check_input_end(Unit& u) {
    Line& l = *u.line;
    if (l.read_done && line_in_count(l) == 0 && l.caps.carries) carrier_lost(u);
}

// The receive FIFO is empty: take what the input ring holds, or ask the host for more, so a
// program that is busy between idle calls still receives. Between two idle calls the host gives
// at most one read's worth (read_limit) in all, however many status reads ask: the program's
// receive ring holds that below its high-water mark, so a program that keeps up never sets off
// its flow control. (Reading on at every status read until the host ran dry poured several
// reads into the ring at once, and reached the mark on every delivery.)
[[gnu::noinline]] void rx_catch_up(Unit& u) {
    Line& l = *u.line;
    admit(u);
    if (u.fifo_n == 0 && line_in_count(l) == 0 && !u.rx_dry && (u.mcr & UART_MCR_RTS)) {
        uint32_t got = u.rx_budget > 0 && line_live(l) ? line_read(l, u.rx_budget) : 0;
        if (got > 0) {
            u.rx_budget -= got;
            admit(u);
        } else {
            u.rx_dry = true;
        }
        check_input_end(u);
    }
    update_irq(u);
}

// Output handed to the host from a status read: the host's input gets a look as well, since a
// sender whose output never waits makes no idle call, and the peer's requests would otherwise
// sit unread for as long as it streams.
void take_input(Unit& u) {
    Line& l = *u.line;
    if (l.read_done || !(u.mcr & UART_MCR_RTS) || batch_waits(u)) return;
    if (line_read(l) > 0) {
        u.rx_dry = false;
        admit(u);
        update_irq(u);
    } else if (!clock_is_virtual()) {
        // Nothing came: a sender writing in small pieces (a paced line) would otherwise look
        // again, and find nothing, after every piece. The idle call watches the line meanwhile
        // only from the end of the wait.
        u.rx_batch_until = clock_now_ns() + (l.caps.paced ? PACED_BATCH_NS : UNPACED_BATCH_NS);
        u.rx_batch_after_nothing = true;
    }
}

// Whether the quick transmitter path holds now.
inline bool tx_can_be_quick(const Unit& u) {
    const Line& l = *u.line;
    return line_live(l) && !l.caps.paced && !l.caps.queues_output && line_out_free(l) > OUT_RESERVE;
}

// Transmitter status the long way; notes a holding register that became empty as an interrupt
// cause.
[[gnu::noinline]] uint8_t tx_status(Unit& u) {
    Line& l = *u.line;
    bool room = true;
    bool idle = true;
    if (line_live(l)) {
        if (line_out_free(l) <= OUT_RESERVE) {
            if ((u.tx_spin++ & TX_RETRY_MASK) == 0) {
                // The ring is full, or what is queued beyond us is at its budget.
                if (line_write(l) > 0) {
                    u.tx_spin = 0;
                    take_input(u);
                }
                line_out_look(l);
            }
            if (l.closed) carrier_lost(u);
            room = l.closed || line_out_free(l) > OUT_RESERVE;
        }
        // A line that queues output has its shift register empty once the host has every byte;
        // elsewhere bytes handed to the host are on the wire.
        if (l.caps.queues_output && line_out_count(l) != 0 && !l.closed) {
            if ((u.tx_spin++ & TX_RETRY_MASK) == 0 && line_write(l) > 0) u.tx_spin = 0;
            idle = line_out_count(l) == 0;
        }
    }
    if (l.caps.paced) {
        uint64_t now = clock_now_ns();
        if (u.tx_free_at >= paced_room_end(u, now)) room = false;
        if (u.tx_free_at > now) idle = false;
    }
    if (room && !u.thre_last) {
        u.thre_pending = true;
        update_irq(u);
    }
    u.thre_last = room;
    u.tx_quick = tx_can_be_quick(u);
    return static_cast<uint8_t>((room ? UART_LSR_THRE : 0) | (room && idle ? UART_LSR_TEMT : 0));
}

// The status read in front of a paced send run, and its bytes, at one clock reading: what the
// register loop would do (a status read, then a byte, while the status says the holding register
// is empty) had the clock stood still. Reading the clock for every byte cost more than all the
// rest of its way; the loop itself comes back to the long way once the window is full.
uint32_t paced_send_run(Unit& u, const uint8_t* src, uint32_t max) {
    Line& l = *u.line;
    if (u.fifo_n == 0 && (!u.rx_dry || line_in_count(l) != 0)) rx_catch_up(u);
    if (!line_live(l) || max == 0) return 0;
    uint64_t now = clock_now_ns();
    uint64_t from = u.tx_free_at > now ? u.tx_free_at : now;
    uint64_t end = now + paced_window(u);
    uint32_t free = line_out_free(l);
    if (from >= paced_room_end(u, now) || free <= OUT_RESERVE) return 0;
    // Each byte goes while the transmitter is free before the window's end and the ring keeps
    // its reserve.
    uint64_t fit = (end - from - 1) / u.byte_ns + 1;
    uint32_t k = free - OUT_RESERVE;
    if (fit < k) k = static_cast<uint32_t>(fit);
    if (max < k) k = max;
    if (u.thre_pending) {
        u.thre_pending = false;
        update_irq(u);
    }
    line_out_put_run(l, src, k);
    u.tx_free_at = from + k * u.byte_ns;
    if (line_out_free(l) <= OUT_RESERVE) l.out_held = true;
    u.thre_last = u.tx_free_at < end && line_out_free(l) > OUT_RESERVE;
    return k;
}

[[gnu::noinline]] uint8_t read_lsr(Unit& u) {
    if (u.fifo_n == 0 && (!u.rx_dry || line_in_count(*u.line) != 0)) rx_catch_up(u);
    uint8_t v = u.tx_quick ? static_cast<uint8_t>(UART_LSR_THRE | UART_LSR_TEMT) : tx_status(u);
    if (u.fifo_n) v |= UART_LSR_DR;
    if (u.lsr_errors) {
        v |= u.lsr_errors;
        u.lsr_errors = 0;
        update_irq(u);
    }
    return v;
}

[[gnu::noinline]] uint8_t read_rbr(Unit& u) {
    if (u.fifo_n == 0) return u.last_rbr;
    u.last_rbr = line_in_take(*u.line);
    if (--u.fifo_n == 0) {
        admit(u);
        if (u.fifo_n == 0) {
            check_input_end(u);
            update_irq(u);
        }
    }
    return u.last_rbr;
}

[[gnu::noinline]] uint8_t read_iir(Unit& u) {
    if (u.fifo_n == 0) admit(u);
    uint8_t v;
    if ((u.ier & UART_IER_RLSI) && u.lsr_errors) {
        v = UART_IIR_RLSI;
    } else if ((u.ier & UART_IER_RDI) && u.fifo_n) {
        bool below = (u.fcr & UART_FCR_ENABLE_FIFO) &&
                     u.fifo_n < UART_FCR_TRIGGER_LEVELS[(u.fcr & UART_FCR_TRIGGER_MASK) >> 6];
        v = below ? UART_IIR_TIMEOUT : UART_IIR_RDI;
    } else if ((u.ier & UART_IER_THRI) && u.thre_pending) {
        v = UART_IIR_THRI;
        u.thre_pending = false;
    } else if ((u.ier & UART_IER_MSI) && u.msr_delta) {
        v = UART_IIR_MSI;
    } else {
        v = UART_IIR_NO_INT;
    }
    if (u.fcr & UART_FCR_ENABLE_FIFO) v |= UART_IIR_FIFO_ON;
    update_irq(u);
    return v;
}

[[gnu::noinline]] uint8_t read_msr(Unit& u) {
    uint8_t v = static_cast<uint8_t>(u.msr_lines | u.msr_delta);
    if (u.msr_delta) {
        u.msr_delta = 0;
        update_irq(u);
    }
    return v;
}

[[gnu::noinline]] void write_thr_slow(Unit& u, uint8_t v) {
    Line& l = *u.line;
    if (u.lcr & UART_LCR_SBC) return; // the line is held in break: the byte goes nowhere
    if (line_live(l)) {
        // Beyond the budget the ring still has room: a byte written while the holding register
        // reads full (an XON) is never lost.
        if (line_out_count(l) < LINE_OUT_LIMIT + OUT_RESERVE) line_out_put(l, v);
        if (line_out_free(l) <= OUT_RESERVE) {
            u.thre_last = false;
            l.out_held = true;
        }
    }
    if (l.caps.paced) {
        uint64_t now = clock_now_ns();
        u.tx_free_at = (u.tx_free_at > now ? u.tx_free_at : now) + u.byte_ns;
        if (u.tx_free_at >= now + paced_window(u)) u.thre_last = false;
    }
    u.tx_quick = tx_can_be_quick(u);
}

[[gnu::noinline]] void write_thr(Unit& u, uint8_t v) {
    if (u.thre_pending) {
        u.thre_pending = false;
        update_irq(u);
    }
    if (u.tx_quick && !(u.lcr & UART_LCR_SBC)) {
        Line& l = *u.line;
        line_out_put(l, v);
        if (line_out_free(l) <= OUT_RESERVE) {
            u.tx_quick = false;
            u.thre_last = false;
            l.out_held = true;
        }
        return;
    }
    write_thr_slow(u, v);
}

[[gnu::noinline]] void write_ier(Unit& u, uint8_t v) {
    u.ier = v & UART_IER_ALL;
    // Enabling the transmitter interrupt while the holding register is empty raises one.
    uint8_t status = u.tx_quick ? UART_LSR_THRE : tx_status(u);
    if ((u.ier & UART_IER_THRI) && (status & UART_LSR_THRE)) u.thre_pending = true;
    update_irq(u);
}

[[gnu::noinline]] void write_fcr(Unit& u, uint8_t v) {
    Line& l = *u.line;
    bool was_on = u.fcr & UART_FCR_ENABLE_FIFO;
    u.fcr = v;
    // Switching the FIFO on or off empties it, as does the clear bit.
    if (was_on != bool(v & UART_FCR_ENABLE_FIFO) || (v & UART_FCR_CLEAR_RCVR)) {
        l.in_head += u.fifo_n;
        u.fifo_n = 0;
    }
    if (u.fifo_n > fifo_depth(u)) u.fifo_n = fifo_depth(u);
    // The transmitter's clear drops what has not gone out: the bytes the model holds for the
    // line, and what the host still queues where it can be taken back.
    if (v & UART_FCR_CLEAR_XMIT) {
        line_drop_output(l);
        uint64_t now = clock_now_ns();
        if (u.tx_free_at > now) u.tx_free_at = now;
        u.thre_last = true;
        u.tx_quick = tx_can_be_quick(u);
    }
    admit(u);
    update_irq(u);
}

[[gnu::noinline]] void write_lcr(Unit& u, uint8_t v) {
    uint8_t was = u.lcr;
    u.lcr = v;
    if ((was ^ v) & UART_LCR_SBC) line_set_break(*u.line, v & UART_LCR_SBC);
    apply_format(u);
}

[[gnu::noinline]] void write_mcr(Unit& u, uint8_t v) {
    uint8_t was = u.mcr;
    u.mcr = v;
    if ((was ^ v) & (UART_MCR_DTR | UART_MCR_RTS))
        line_set_modem(*u.line, v & UART_MCR_DTR, v & UART_MCR_RTS);
    if ((v & UART_MCR_RTS) && !(was & UART_MCR_RTS)) {
        // The peer may send again from now on.
        uint64_t now = u.line->caps.paced ? clock_now_ns() : 0;
        if (u.rx_busy_until < now) u.rx_busy_until = now;
        u.rx_dry = false;
        admit(u);
    }
    update_irq(u);
}

void sync_device_lines(Unit& u) {
    Line& l = *u.line;
    uint8_t d = l.device_lines;
    uint8_t now = static_cast<uint8_t>(
        ((d & LINE_MODEM_CTS) ? UART_MSR_CTS : 0) | ((d & LINE_MODEM_DSR) ? UART_MSR_DSR : 0) |
        ((d & LINE_MODEM_RI) ? UART_MSR_RI : 0) | ((d & LINE_MODEM_DCD) ? UART_MSR_DCD : 0));
    if (u.carrier_seen_lost) now &= static_cast<uint8_t>(~UART_MSR_DCD);
    uint8_t changed = static_cast<uint8_t>(now ^ u.msr_lines);
    if (!changed) return;
    if (changed & UART_MSR_CTS) u.msr_delta |= UART_MSR_DCTS;
    if (changed & UART_MSR_DSR) u.msr_delta |= UART_MSR_DDSR;
    if ((changed & UART_MSR_RI) && !(now & UART_MSR_RI)) u.msr_delta |= UART_MSR_TERI;
    if (changed & UART_MSR_DCD) u.msr_delta |= UART_MSR_DDCD;
    u.msr_lines = now;
}

// The idle call's service: move bytes between the host and the model without blocking.
bool service(void* ctx) {
    Unit& u = *static_cast<Unit*>(ctx);
    Line& l = *u.line;
    bool moved = false;
    bool was_closed = l.closed, was_done = l.read_done;
    if (line_live(l)) {
        if (line_out_count(l) != 0 && line_write(l) > 0) {
            moved = true;
            u.tx_spin = 0;
        }
        line_out_look(l);
        // After a failed write, the read that finds nothing is what ends the line.
        bool quiet = u.rx_polled_quiet != 0 && !l.write_failed;
        if (quiet) --u.rx_polled_quiet;
        if (!l.read_done && !batch_waits(u, true) && (!l.caps.paced || u.rx_seen_ready) && !quiet) {
            u.rx_seen_ready = false;
            uint32_t got = line_read(l, l.read_limit);
            // A paced line's bytes come in at their rate whoever asks: a status read that reads
            // the host for them finds a byte or two, or nothing, many times a wake-up.
            u.rx_budget = l.caps.paced ? 0 : l.read_limit - got;
            if (got > 0) {
                moved = true;
                u.rx_dry = false;
                if (uint64_t wait = batch_ns(u, got); wait != 0) {
                    u.rx_batch_until = clock_now_ns() + wait;
                    u.rx_batch_after_nothing = false;
                    u.rx_budget = 0;
                }
            } else {
                u.rx_dry = line_in_count(l) == 0;
            }
        }
        if (l.caps.modem_lines && line_poll_modem(l)) {
            sync_device_lines(u);
            moved = true;
        }
    }
    if (l.closed && !was_closed) carrier_lost(u);
    if (l.read_done != was_done) moved = true;
    uint32_t fifo_before = u.fifo_n;
    admit(u);
    if (u.fifo_n == 0) check_input_end(u);
    if (l.closed != was_closed || u.fifo_n != fifo_before) moved = true;
    bool pending_before = u.thre_pending;
    tx_status(u);
    if (u.thre_pending != pending_before) moved = true;
    update_irq(u);
    refresh_quick(u);
    return moved;
}

// Bytes a paced line holds that the receive FIFO has not yet taken.
inline bool paced_holds_more(const Unit& u) {
    const Line& l = *u.line;
    return l.caps.paced && line_live(l) && (u.mcr & UART_MCR_RTS) && line_in_count(l) > u.fifo_n;
}

// A paced line is read only once the poll has found it readable: its bytes trickle in, and a
// read on every service would mostly find nothing.
void polled(void* ctx, const int* fds, const short* revents, int n) {
    Unit& u = *static_cast<Unit*>(ctx);
    bool ready = false;
    for (int i = 0; i < n; ++i)
        if (fds[i] == u.line->read_fd && (revents[i] & (POLLIN | POLLHUP | POLLERR))) ready = true;
    if (ready) {
        u.rx_seen_ready = true;
        u.rx_polled_quiet = 0;
    }
}

int poll_fds(void* ctx, int* fds, short* events, int max) {
    Unit& u = *static_cast<Unit*>(ctx);
    int n = line_poll_fds(*u.line, fds, events, max);
    // Quiet unless the poll reports the line readable (a poll that times out reports nothing).
    u.rx_polled_quiet = 0;
    if (!paced_holds_more(u) && u.rx_batch_until == 0) {
        for (int i = 0; i < n; ++i)
            if (fds[i] == u.line->read_fd && (events[i] & POLLIN) && !u.line->caps.paced)
                u.rx_polled_quiet = 2;
        return n;
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        short e = static_cast<short>(events[i] & ~POLLIN);
        if (e == 0) continue;
        fds[kept] = fds[i];
        events[kept++] = e;
    }
    return kept;
}

// A paced line wakes the idle call once every byte it holds has had its time on the wire, not
// at the next tick: a short reply is not held back a tick, and a stream (which holds more than
// a tick) is still taken a tick at a time.
uint64_t wake_at(void* ctx) {
    const Unit& u = *static_cast<const Unit*>(ctx);
    // Output held back by the queue budget: no descriptor says when the host has drained it.
    uint64_t tx = line_out_free(*u.line) <= OUT_RESERVE ? line_out_due(*u.line) : 0;
    uint64_t batch = u.rx_batch_until; // the next read, if one is being waited for
    if (!paced_holds_more(u)) return tx != 0 && (batch == 0 || tx < batch) ? tx : batch;
    uint32_t waiting = line_in_count(*u.line) - u.fifo_n;
    uint64_t now = clock_now_ns();
    uint64_t from = u.rx_busy_until > now ? u.rx_busy_until : now;
    uint64_t due = from + waiting * u.byte_ns + PACED_WAKE_SLACK_NS;
    uint64_t rx = due > now + PACED_BATCH_NS ? due : now + PACED_BATCH_NS;
    if (batch > rx) rx = batch;
    return tx != 0 && tx < rx ? tx : rx;
}

void attach_registered(Unit& u) {
    Line& l = *u.line;
    if (l.found_format) {
        uint16_t divisor = uart_divisor_for(l.found);
        u.dll = static_cast<uint8_t>(divisor);
        u.dlm = static_cast<uint8_t>(divisor >> 8);
        u.lcr = uart_lcr_for(l.found);
    }
    if (l.caps.modem_lines) {
        uint8_t found = static_cast<uint8_t>((l.found_dtr ? UART_MCR_DTR : 0) |
                                             (l.found_rts ? UART_MCR_RTS : 0));
        u.mcr = static_cast<uint8_t>((u.mcr & ~(UART_MCR_DTR | UART_MCR_RTS)) | found);
        sync_device_lines(u);
        u.msr_delta = 0;
    }
    // The host side already runs at what the registers say.
    u.applied_divisor = divisor_of(u);
    u.applied_format = u.lcr & UART_LCR_FORMAT;
    program_line(u);
    line_set_modem(l, u.mcr & UART_MCR_DTR, u.mcr & UART_MCR_RTS);
    u.tx_quick = tx_can_be_quick(u);
    refresh_quick(u);
    u.rx_seen_ready = true; // whatever waits already is taken at the first service
    idle_register(IdleDevice{service, poll_fds, &u, wake_at, polled});
}

[[gnu::noinline, gnu::cold]] void attach(Unit& u) {
    u.attached = true; // first, so an exit from a failed open does not try again
    line_open(u.number);
    attach_registered(u);
}

// The first access opens the line, then is made as any other (a tail call, so the common entry
// needs no frame).
[[gnu::noinline, gnu::cold]] uint8_t read_attaching(Unit& u, uint8_t reg) {
    attach(u);
    return uart_io_read(u.number, reg);
}

[[gnu::noinline, gnu::cold]] void write_attaching(Unit& u, uint8_t reg, uint8_t value) {
    attach(u);
    uart_io_write(u.number, reg, value);
}

void detach(Unit& u) {
    if (u.attached) {
        idle_unregister(&u);
        line_close(u.number);
    }
    if (u.irq_out) pic_set_level(u.irq, u.number, false);
    u = power_on_state(u.number);
}

} // namespace

// The long way of every register; the common cases are taken inline (uart_quick.h).
uint8_t uart_io_read(uint8_t unit, uint8_t reg) {
    Unit& u = units[unit & 3];
    if (__builtin_expect(!u.attached, 0)) return read_attaching(u, reg);
    uint8_t v;
    switch (reg & (UART_REGISTERS - 1)) {
    case UART_RX:
        v = (u.lcr & UART_LCR_DLAB) ? u.dll : read_rbr(u);
        break;
    case UART_IER:
        v = (u.lcr & UART_LCR_DLAB) ? u.dlm : u.ier;
        break;
    case UART_IIR:
        v = read_iir(u);
        break;
    case UART_LCR:
        v = u.lcr;
        break;
    case UART_MCR:
        v = u.mcr;
        break;
    case UART_LSR:
        v = read_lsr(u);
        break;
    case UART_MSR:
        v = read_msr(u);
        break;
    default:
        v = u.scr;
        break;
    }
    refresh_quick(u);
    return v;
}

void uart_io_write(uint8_t unit, uint8_t reg, uint8_t value) {
    Unit& u = units[unit & 3];
    if (__builtin_expect(!u.attached, 0)) return write_attaching(u, reg, value);
    switch (reg & (UART_REGISTERS - 1)) {
    case UART_TX:
        if (u.lcr & UART_LCR_DLAB)
            u.dll = value;
        else
            write_thr(u, value);
        break;
    case UART_IER:
        if (u.lcr & UART_LCR_DLAB)
            u.dlm = value;
        else
            write_ier(u, value);
        break;
    case UART_FCR:
        write_fcr(u, value);
        break;
    case UART_LCR:
        write_lcr(u, value);
        break;
    case UART_MCR:
        value &= UART_MCR_WRITABLE;
        if (value != u.mcr) write_mcr(u, value);
        break;
    case UART_LSR:
    case UART_MSR:
        break; // factory test registers
    default:
        u.scr = value;
        break;
    }
    refresh_quick(u);
}

uint32_t uart_paced_send_run(UartUnit& u, const uint8_t* src, uint32_t max) {
    uint32_t k = paced_send_run(u, src, max);
    refresh_quick(u);
    return k;
}

void uart_thre_rearmed(UartUnit& u) {
    // What write_ier makes of it when only the pending cause changes.
    u.thre_pending = true;
    update_irq(u);
}

void uart_thre_taken(UartUnit& u) {
    u.thre_pending = false;
    update_irq(u);
}

uint8_t uart_fcr(uint8_t unit) {
    return units[unit & 3].fcr;
}

void uart_reset() {
    for (Unit& u : units)
        detach(u);
}

void uart_attach_fds(uint8_t unit, int read_fd, int write_fd) {
    Unit& u = units[unit & 3];
    detach(u);
    u.attached = true;
    line_open_fds(u.number, read_fd, write_fd);
    attach_registered(u);
}

LineFormat uart_line_format(uint16_t divisor, uint8_t lcr) {
    LineFormat f;
    f.bps = UART_CLOCK_BPS / (divisor ? divisor : 1);
    f.data_bits = static_cast<uint8_t>(5 + (lcr & UART_LCR_WLEN_MASK));
    f.stop_bits = (lcr & UART_LCR_STOP) ? 2 : 1;
    // Odd, even, mark, space: the even and stick bits count them off.
    f.parity = (lcr & UART_LCR_PARITY) ? static_cast<LineParity>(LINE_PARITY_ODD + ((lcr >> 4) & 3))
                                       : LINE_PARITY_NONE;
    f.byte_bits = uart_bits_per_byte(lcr);
    // byte_bits / (UART_CLOCK_BPS / divisor) seconds
    f.byte_ns = static_cast<uint64_t>(f.byte_bits) * (divisor ? divisor : 1) * 1000000000ull /
                UART_CLOCK_BPS;
    return f;
}

uint16_t uart_divisor_for(const LineFormat& f) {
    return static_cast<uint16_t>(UART_CLOCK_BPS / (f.bps ? f.bps : 1));
}

uint8_t uart_lcr_for(const LineFormat& f) {
    uint8_t lcr = static_cast<uint8_t>((f.data_bits - 5) & UART_LCR_WLEN_MASK);
    if (f.stop_bits == 2) lcr |= UART_LCR_STOP;
    if (f.parity != LINE_PARITY_NONE)
        lcr |= static_cast<uint8_t>(UART_LCR_PARITY | ((f.parity - LINE_PARITY_ODD) & 3) << 4);
    return lcr;
}
