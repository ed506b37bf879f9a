// When a line is read, watched and written, and how a paced line times its bytes.
#include "platform/host/line_pump.h"

#include <poll.h>

#include "platform/host/clock.h"

namespace {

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

// The transmitter may run this far ahead of the clock on a paced line: its FIFO, plus one tick,
// since the idle call wakes at least once a tick to let the next bytes go.
uint64_t paced_window(const LinePump& p) {
    return p.byte_ns * p.tx_fifo_bytes + TICK_NS;
}

// Where a paced transmitter's room ends: the window, and once the window was full, short of it
// by a FIFO's worth less a byte, so that it takes bytes again only when a FIFO's worth fits. A
// program slower than a byte's time between two looks would otherwise write the line a byte a
// look. The idle call wakes at least once a tick, and the window holds a FIFO's worth beyond
// the tick, so waiting for one leaves no gap on the wire.
inline uint64_t paced_room_end(const LinePump& p, uint64_t now, bool had_room) {
    uint64_t end = now + paced_window(p);
    return had_room ? end : end - (p.tx_fifo_bytes - 1) * p.byte_ns;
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
inline uint64_t batch_ns(LinePump& p, uint32_t got) {
    const Line& l = *p.line;
    if (l.wrote_at != p.rx_counted_from) {
        p.rx_counted_from = l.wrote_at;
        p.rx_since_write = 0;
    }
    if (p.rx_since_write < STREAM_BYTES) p.rx_since_write += got;
    if (clock_is_virtual()) return 0;
    switch (l.caps.read_batch) {
    case LINE_BATCH_PACED:
        return PACED_BATCH_NS;
    case LINE_BATCH_SHORT:
        if (got >= l.read_limit / 4) return 0;
        if (!sending(l)) return got < TRICKLE_BYTES ? TRICKLE_BATCH_NS : UNPACED_BATCH_NS;
        return p.rx_since_write < STREAM_BYTES ? 0 : UNPACED_BATCH_NS;
    default:
        return 0;
    }
}

// Whether a batch is still being waited for; a wait that is over ends here. From the idle call
// (idle), a wait that began with a read finding nothing ends once all output is handed over on
// an unpaced line: the program is waiting for the answer to it.
inline bool batch_waits(LinePump& p, bool idle = false) {
    if (p.rx_batch_until == 0) return false;
    bool answer_due =
        idle && p.rx_batch_after_nothing && !p.line->caps.paced && line_out_count(*p.line) == 0;
    if (clock_now_ns() < p.rx_batch_until && !answer_due) return true;
    p.rx_batch_until = 0;
    // The batch is what the wait was for: it is read now, without first asking the poll (which
    // did not watch the line meanwhile), so the paced model's bytes follow on without a gap.
    p.rx_seen_ready = true;
    return false;
}

// Output handed to the host from a status read: the host's input gets a look as well, since a
// sender whose output never waits makes no idle call, and the peer's requests would otherwise
// sit unread for as long as it streams. True when bytes came.
bool take_input(LinePump& p, bool rts) {
    Line& l = *p.line;
    if (l.read_done || !rts || batch_waits(p)) return false;
    if (line_read(l) > 0) {
        p.rx_dry = false;
        return true;
    }
    if (!clock_is_virtual()) {
        // Nothing came: a sender writing in small pieces (a paced line) would otherwise look
        // again, and find nothing, after every piece. The idle call watches the line meanwhile
        // only from the end of the wait.
        p.rx_batch_until = clock_now_ns() + (l.caps.paced ? PACED_BATCH_NS : UNPACED_BATCH_NS);
        p.rx_batch_after_nothing = true;
    }
    return false;
}

// Bytes a paced line holds that the receiver has not yet taken.
inline bool paced_holds_more(const LinePump& p, uint32_t waiting) {
    const Line& l = *p.line;
    return l.caps.paced && line_pump_live(l) && waiting > 0;
}

} // namespace

constinit LinePump line_pumps[LINE_UNITS] = {
    {&line_units[0]}, {&line_units[1]}, {&line_units[2]}, {&line_units[3]}};

void line_pump_start(LinePump& p, uint32_t tx_fifo_bytes) {
    Line* line = p.line;
    p = LinePump{};
    p.line = line;
    p.tx_fifo_bytes = tx_fifo_bytes;
    p.rx_caught_up = true;
    p.rx_seen_ready = true;
}

void line_pump_format(LinePump& p, const LineFormat& format) {
    p.byte_ns = format.byte_ns;
    line_apply_format(*p.line, format);
}

void line_pump_hang_up(LinePump& p) {
    Line& l = *p.line;
    l.closed = true;
    l.out_head = l.out_tail;
}

uint32_t line_pump_paced_arrived(LinePump& p, uint32_t held, uint32_t want) {
    uint64_t now = clock_now_ns();
    // A receiver that had taken everything was idle: the new bytes start arriving now.
    if (p.rx_caught_up && p.rx_busy_until < now) p.rx_busy_until = now;
    uint32_t n = held;
    while (n < want && p.rx_busy_until + p.byte_ns <= now) {
        p.rx_busy_until += p.byte_ns;
        ++n;
    }
    p.rx_caught_up = n == line_in_count(*p.line);
    return n;
}

// Between two idle calls the host gives at most one read's worth (read_limit) in all, however
// many status reads ask: the program's receive ring holds that below its high-water mark, so a
// program that keeps up never sets off its flow control. (Reading on at every status read until
// the host ran dry poured several reads into the ring at once, and reached the mark on every
// delivery.)
bool line_pump_fetch(LinePump& p) {
    Line& l = *p.line;
    uint32_t got = p.rx_budget > 0 && line_pump_live(l) ? line_read(l, p.rx_budget) : 0;
    if (got > 0) {
        p.rx_budget -= got;
        return true;
    }
    p.rx_dry = true;
    return false;
}

void line_pump_receiver_open(LinePump& p) {
    // The peer may send again from now on.
    uint64_t now = p.line->caps.paced ? clock_now_ns() : 0;
    if (p.rx_busy_until < now) p.rx_busy_until = now;
    p.rx_dry = false;
}

LinePumpTx line_pump_tx(LinePump& p, bool had_room, bool rts) {
    Line& l = *p.line;
    LinePumpTx r{true, true, false};
    if (line_pump_live(l)) {
        if (line_out_free(l) <= LINE_PUMP_RESERVE) {
            if ((p.tx_spin++ & TX_RETRY_MASK) == 0) {
                // The ring is full, or what is queued beyond us is at its budget.
                if (line_write(l) > 0) {
                    p.tx_spin = 0;
                    r.input = take_input(p, rts);
                }
                line_out_look(l);
            }
            r.room = l.closed || line_out_free(l) > LINE_PUMP_RESERVE;
        }
        // A line that queues output has its shift register empty once the host has every byte;
        // elsewhere bytes handed to the host are on the wire.
        if (l.caps.queues_output && line_out_count(l) != 0 && !l.closed) {
            if ((p.tx_spin++ & TX_RETRY_MASK) == 0 && line_write(l) > 0) p.tx_spin = 0;
            r.idle = line_out_count(l) == 0;
        }
    }
    if (l.caps.paced) {
        uint64_t now = clock_now_ns();
        if (p.tx_free_at >= paced_room_end(p, now, had_room)) r.room = false;
        if (p.tx_free_at > now) r.idle = false;
    }
    return r;
}

bool line_pump_put(LinePump& p, uint8_t byte) {
    Line& l = *p.line;
    bool room = true;
    if (line_pump_live(l)) {
        // Beyond the budget the ring still has room: a byte written while the holding register
        // reads full (an XON) is never lost.
        if (line_out_count(l) < LINE_OUT_LIMIT + LINE_PUMP_RESERVE) line_out_put(l, byte);
        if (line_pump_filled(l)) room = false;
    }
    if (l.caps.paced) {
        uint64_t now = clock_now_ns();
        p.tx_free_at = (p.tx_free_at > now ? p.tx_free_at : now) + p.byte_ns;
        if (p.tx_free_at >= now + paced_window(p)) room = false;
    }
    return room;
}

// What the register loop would do (a status read, then a byte, while the status says the
// holding register is empty) had the clock stood still. Reading the clock for every byte cost
// more than all the rest of its way; the loop itself comes back to the long way once the window
// is full.
uint32_t line_pump_paced_run(LinePump& p, const uint8_t* src, uint32_t max, bool had_room,
                             bool* room) {
    Line& l = *p.line;
    if (!line_pump_live(l) || max == 0) return 0;
    uint64_t now = clock_now_ns();
    uint64_t from = p.tx_free_at > now ? p.tx_free_at : now;
    uint64_t end = now + paced_window(p);
    uint32_t free = line_out_free(l);
    if (from >= paced_room_end(p, now, had_room) || free <= LINE_PUMP_RESERVE) return 0;
    // Each byte goes while the transmitter is free before the window's end and the ring keeps
    // its reserve.
    uint64_t fit = (end - from - 1) / p.byte_ns + 1;
    uint32_t k = free - LINE_PUMP_RESERVE;
    if (fit < k) k = static_cast<uint32_t>(fit);
    if (max < k) k = max;
    line_out_put_run(l, src, k);
    p.tx_free_at = from + k * p.byte_ns;
    bool filled = line_pump_filled(l);
    *room = p.tx_free_at < end && !filled;
    return k;
}

void line_pump_drop_output(LinePump& p) {
    // What the model holds for the line, and what the host still queues where it can be taken
    // back.
    line_drop_output(*p.line);
    uint64_t now = clock_now_ns();
    if (p.tx_free_at > now) p.tx_free_at = now;
}

LinePumpService line_pump_service(LinePump& p) {
    Line& l = *p.line;
    LinePumpService r{false, false};
    if (!line_pump_live(l)) return r;
    if (line_out_count(l) != 0 && line_write(l) > 0) {
        r.moved = true;
        p.tx_spin = 0;
    }
    line_out_look(l);
    // After a failed write, the read that finds nothing is what ends the line.
    bool quiet = p.rx_polled_quiet != 0 && !l.write_failed;
    if (quiet) --p.rx_polled_quiet;
    if (!l.read_done && !batch_waits(p, true) && (!l.caps.paced || p.rx_seen_ready) && !quiet) {
        p.rx_seen_ready = false;
        uint32_t got = line_read(l, l.read_limit);
        // A paced line's bytes come in at their rate whoever asks: a status read that reads
        // the host for them finds a byte or two, or nothing, many times a wake-up.
        p.rx_budget = l.caps.paced ? 0 : l.read_limit - got;
        if (got > 0) {
            r.moved = true;
            p.rx_dry = false;
            if (uint64_t wait = batch_ns(p, got); wait != 0) {
                p.rx_batch_until = clock_now_ns() + wait;
                p.rx_batch_after_nothing = false;
                p.rx_budget = 0;
            }
        } else {
            p.rx_dry = line_in_count(l) == 0;
        }
    }
    if (l.caps.modem_lines && line_poll_modem(l)) {
        r.modem = true;
        r.moved = true;
    }
    return r;
}

// A paced line is read only once the poll has found it readable: its bytes trickle in, and a
// read on every service would mostly find nothing.
void line_pump_polled(LinePump& p, const int* fds, const short* revents, int n) {
    bool ready = false;
    for (int i = 0; i < n; ++i)
        if (fds[i] == p.line->read_fd && (revents[i] & (POLLIN | POLLHUP | POLLERR))) ready = true;
    if (ready) {
        p.rx_seen_ready = true;
        p.rx_polled_quiet = 0;
    }
}

int line_pump_poll_fds(LinePump& p, uint32_t waiting, int* fds, short* events, int max) {
    int n = line_poll_fds(*p.line, fds, events, max);
    // Quiet unless the poll reports the line readable (a poll that times out reports nothing).
    p.rx_polled_quiet = 0;
    if (!paced_holds_more(p, waiting) && p.rx_batch_until == 0) {
        for (int i = 0; i < n; ++i)
            if (fds[i] == p.line->read_fd && (events[i] & POLLIN) && !p.line->caps.paced)
                p.rx_polled_quiet = 2;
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
uint64_t line_pump_wake_at(const LinePump& p, uint32_t waiting) {
    const Line& l = *p.line;
    // Output held back by the queue budget: no descriptor says when the host has drained it. A
    // slow line is looked at by the first tick's service once due: its budget holds two ticks,
    // and a wake-up of its own between ticks costs more than the line gains from it.
    uint64_t tx =
        line_out_free(l) <= LINE_PUMP_RESERVE && !line_out_at_ticks(l) ? line_out_due(l) : 0;
    uint64_t batch = p.rx_batch_until; // the next read, if one is being waited for
    if (!paced_holds_more(p, waiting)) return tx != 0 && (batch == 0 || tx < batch) ? tx : batch;
    uint64_t now = clock_now_ns();
    uint64_t from = p.rx_busy_until > now ? p.rx_busy_until : now;
    uint64_t due = from + waiting * p.byte_ns + PACED_WAKE_SLACK_NS;
    uint64_t rx = due > now + PACED_BATCH_NS ? due : now + PACED_BATCH_NS;
    if (batch > rx) rx = batch;
    return tx != 0 && tx < rx ? tx : rx;
}
