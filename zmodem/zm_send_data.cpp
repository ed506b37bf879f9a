// The sender's data phase: streaming subpackets, answering position requests, the window and ZEOF.
#include <cstring>

#include "kernel/kernel.h"
#include "platform/dos/dos.h"
#include "serial/port.h"
#include "zmodem/zm_context.h"
#include "zmodem/zm_frame.h"
#include "zmodem/zm_send.h"

namespace {

// File bytes are read ahead in pieces of this size, so the file sees one read per 32 subpackets
// of full length; a position request inside the piece costs no seek.
constexpr uint16_t READ_AHEAD = 32768;
// How long after a restart a request for the same position is taken as one already on its way
// (tenths): the last restart's round trip, within these bounds. A request sent before the
// receiver saw the restart comes back sooner than that, by at least the time the restart's data
// takes on the line; one that tells of a damaged restart comes about when the acknowledgement
// would have. A margin past the round trip would be line time lost on every damaged restart.
constexpr uint16_t SETTLE_START = 10;
constexpr uint16_t SETTLE_MIN = 3;
constexpr uint16_t SETTLE_MAX = 100;
constexpr uint16_t CLOCK_START = 36000; // the longest a timer runs: an hour
// A receiver that stays quiet this long (tenths) is gone; a shorter pause is waited out.
constexpr uint32_t QUIET_LIMIT = 600;
// Once a round trip has been seen, an acknowledgement or the answer to ZEOF that is this many
// round trips late (at least the floor, in tenths) is asked for again at once, not after the
// full time-out: a damaged end of the subpacket or a damaged ZEOF leaves both ends waiting for
// the other, and on a noisy line that happens every few hundred restarts.
constexpr uint16_t OVERDUE_ROUND_TRIPS = 4;
constexpr uint16_t OVERDUE_MIN = 20;
// The least wait (tenths) for the answer to a mark of the automatic window once one has come.
constexpr uint16_t MARK_OVERDUE_MIN = 5;

// Clean subpackets before the length doubles: at least the first, and each halving makes it
// wait longer, up to the most, so that on a line with errors every few KB the length still grows
// back between them instead of staying at its least.
constexpr uint16_t GROWTH_LEAST = 4;
constexpr uint16_t GROWTH_MOST = 16;

// What a quiet receiver is sent again: an empty frame wanting an acknowledgement, an empty
// ZCRCQ subpacket inside a frame still open, or the ZEOF.
enum Ask : uint8_t { ASK_FRAME, ASK_WINDOW, ASK_EOF };

struct Phase {
    ZmodemContext& z;
    uint32_t file_at; // where the next read of the file starts
    uint16_t junk_count;
    uint16_t grow_count;
    uint8_t last_end;
    // The read-ahead (nullptr when there was no room for it: every read then goes to the file):
    // `ahead_length` bytes of the file from `ahead_start`, after which the file itself stands.
    uint8_t* ahead;
    uint32_t ahead_start;
    uint16_t ahead_length;
    int32_t countdown = 0; // receiver's buffer room left in this frame
    int16_t answer = 0;    // the receiver's answer that ended a frame
    // A restart (the answer to a ZRPOS) whose data the receiver has not yet confirmed. Requests
    // for the same position that come in meanwhile were mostly sent before the receiver saw
    // that data; one of them counts only when no acknowledgement follows within `settle`.
    bool restart_open = false;
    bool restart_sent = false;   // its ZDATA header has gone out (the settle time runs from then)
    bool repeat_pending = false; // such a request came in during the settle time
    bool burst_halved = false;   // the length has been halved since data last got through
    Ask ask = ASK_FRAME;         // how the answer awaited is asked for again
    TimerHandle since_restart = nullptr;
    uint16_t settle = SETTLE_START;
    bool round_trip_seen = false;  // settle is a measured round trip
    bool asked_at_restart = false; // ask_again sent a frame at the unconfirmed restart's position
    // The automatic window's wait ended the frame with ZCRCW: the next one starts with a header.
    bool window_closed = false;
    TimerHandle clock = nullptr; // tenths since the phase began, for the automatic window
};

// Gives the read-ahead and the restart clock back on every way out of the data phase.

struct AheadRoom {
    Phase& ph;
    ~AheadRoom() {
        if (ph.ahead != nullptr) mem_free(ph.ahead);
        ph.ahead = nullptr;
        if (ph.since_restart != nullptr) timer_free(ph.since_restart);
        ph.since_restart = nullptr;
        if (ph.clock != nullptr) timer_free(ph.clock);
        ph.clock = nullptr;
    }
};

uint16_t since_restart(const Phase& ph) {
    if (ph.since_restart == nullptr) return 0xFFFF;
    return static_cast<uint16_t>(CLOCK_START - timer_remaining(ph.since_restart));
}

uint16_t clock_now(const Phase& ph) {
    if (ph.clock == nullptr) return 0;
    return static_cast<uint16_t>(CLOCK_START - timer_remaining(ph.clock));
}

// The automatic window, where it is in force: never with a configured window, never with a
// receiver that cannot take data while it answers, and only with a clock to time its marks.
bool auto_window_on(const Phase& ph) {
    const ZmodemContext& z = ph.z;
    return z.options.tx_window == 0 && (z.send.receiver_flags & CANFDX) && ph.clock != nullptr &&
           z.send.auto_window.size != 0;
}

// Puts the automatic window's size into the window the stream obeys, marks at a quarter of it.
void apply_auto_window(Phase& ph) {
    ZmSender& s = ph.z.send;
    if (ph.z.options.tx_window != 0) return;
    uint32_t size = auto_window_on(ph) ? s.auto_window.size : 0;
    s.window_size = static_cast<uint16_t>(size > 0xFFC0 ? 0xFFC0 : size & ~63u);
    s.window_spacing = static_cast<uint16_t>(s.window_size / 4);
}

bool settling(const Phase& ph) {
    return ph.restart_open && ph.restart_sent && since_restart(ph) < ph.settle;
}

// Moves the file to p; false when the seek failed. Inside the read-ahead nothing moves but the
// place the next read takes from.
bool seek_to(Phase& ph, uint32_t p) {
    if (ph.ahead != nullptr && p - ph.ahead_start <= ph.ahead_length) {
        ph.file_at = p;
        return true;
    }
    zm_lock();
    int64_t at = dos_seek(ph.z.call.file_handle, p, DOS_SEEK_SET);
    zm_unlock();
    if (at < 0) return false;
    ph.file_at = p;
    ph.ahead_start = p;
    ph.ahead_length = 0;
    return true;
}

// Up to `want` bytes of the file from file_at, as one read of the file would give them: fewer
// only at the file's end. -1 when a read failed.
int32_t read_file(Phase& ph, uint8_t* out, uint16_t want) {
    if (ph.ahead == nullptr) {
        zm_lock();
        int32_t got = dos_read(ph.z.call.file_handle, out, want);
        zm_unlock();
        if (got > 0) ph.file_at += static_cast<uint32_t>(got);
        return got;
    }
    uint16_t n = 0;
    while (n < want) {
        uint32_t held = ph.ahead_start + ph.ahead_length - ph.file_at;
        if (held == 0) {
            zm_lock();
            int32_t got = dos_read(ph.z.call.file_handle, ph.ahead, READ_AHEAD);
            zm_unlock();
            if (got < 0) return -1;
            ph.ahead_start = ph.file_at;
            ph.ahead_length = static_cast<uint16_t>(got);
            if (got == 0) break; // the end of the file
            continue;
        }
        uint32_t wanted = static_cast<uint32_t>(want - n);
        uint16_t take = static_cast<uint16_t>(held < wanted ? held : wanted);
        std::memcpy(out + n, ph.ahead + (ph.file_at - ph.ahead_start), take);
        n = static_cast<uint16_t>(n + take);
        ph.file_at += take;
    }
    return n;
}

void send_empty(Phase& ph, uint8_t end);

// Asks a quiet receiver again: the ZEOF once more, or an empty frame at the position reached that
// wants an acknowledgement. Asked early while a restart is unconfirmed, the frame is at the
// restart's position: its header may be what was damaged, and a receiver still waiting for that
// position passes over frames at any other. An acknowledgement there says the restart never
// arrived (await_sync); a receiver that has it asks for where it stands.
void ask_again(Phase& ph, bool early) {
    ZmodemContext& z = ph.z;
    if (ph.ask == ASK_WINDOW) {
        if (auto_window_on(ph)) {
            // The mark or its answer was lost, or the receiver does not answer marks: a frame's
            // end it answers either way, and after that the next frame needs a header.
            z.send.auto_window.probing = 0;
            send_empty(ph, ZCRCW);
            ph.window_closed = true;
            ph.ask = ASK_FRAME;
            return;
        }
        send_empty(ph, ZCRCQ);
        return;
    }
    uint32_t at = z.send.tx_position;
    if (early && ph.ask == ASK_FRAME && ph.restart_open && ph.restart_sent) {
        at = z.send.last_rpos;
        ph.asked_at_restart = true;
    }
    zm_set_tx_position(z.frame, at);
    if (ph.ask == ASK_EOF) {
        zm_send_bin_header(z.frame, ZEOF);
        return;
    }
    zm_send_bin_header(z.frame, ZDATA);
    send_empty(ph, ZCRCW);
}

// Takes the receiver's request for p as a restart from there: false when the file cannot move.
bool restart_at(Phase& ph, uint32_t p) {
    ZmodemContext& z = ph.z;
    // A receiver asking for data wants it now: an XOFF before its request was noise.
    port_release_xoff();
    // Nothing of the old stream goes out after the request; what was sent past p tells the line
    // how much it let go beyond the UART was wasted.
    uint32_t wasted = z.send.tx_position > p ? z.send.tx_position - p : 0;
    port_restart_tx(wasted);
    zm_auto_wasted(z.send.auto_window, wasted, p != z.send.last_rpos);
    apply_auto_window(ph);
    if (z.send.buffer_count >= 0 && z.send.buffer_position == p) {
        z.send.buffer_reusable = 1;
    } else {
        z.send.buffer_reusable = 0;
        if (!seek_to(ph, p)) {
            zm_report(z.call, ZM_MSG_DISK_ERROR);
            return false;
        }
    }
    z.send.tx_position = p;
    z.send.confirmed_position = p;
    z.send.sent_position = p;
    if (p == z.send.last_rpos) {
        ++z.send.rpos_repeats;
        // One shorter length per error burst: the requests of one burst all tell of one damage.
        if (z.send.rpos_repeats > 2 && !ph.burst_halved) {
            ph.burst_halved = true;
            uint32_t slower = 2u * z.send.growth_threshold + 1;
            z.send.growth_threshold =
                static_cast<uint16_t>(slower < GROWTH_MOST ? slower : GROWTH_MOST);
            if (z.send.block_length > 64)
                z.send.block_length = static_cast<uint16_t>(z.send.block_length / 2);
        }
    }
    z.send.last_rpos = p;
    ph.restart_open = true;
    ph.restart_sent = false;
    ph.repeat_pending = false;
    ph.asked_at_restart = false;
    return true;
}

// Reads the receiver's answer: the deciding header type, or -1.
int16_t await_sync(Phase& ph, bool ack_any, Ask ask) {
    ZmodemContext& z = ph.z;
    ph.ask = ask;
    // Time-outs in a row, in tenths: a receiver may pause for a while and then go on.
    uint32_t quiet = 0;
    const uint16_t full_wait = z.call.rx_timeout;
    uint16_t wait = full_wait;
    if (!ack_any && ask != ASK_WINDOW && ph.round_trip_seen) {
        uint32_t overdue = uint32_t{OVERDUE_ROUND_TRIPS} * ph.settle;
        if (overdue < OVERDUE_MIN) overdue = OVERDUE_MIN;
        if (overdue < wait) wait = static_cast<uint16_t>(overdue);
    }
    if (ask == ASK_WINDOW && auto_window_on(ph)) {
        // A few of the marks' round trips; before any mark was answered, a few of the restarts'.
        const ZmAutoWindow& w = z.send.auto_window;
        uint32_t overdue = w.answered           ? uint32_t{OVERDUE_ROUND_TRIPS} * w.rtt
                           : ph.round_trip_seen ? uint32_t{OVERDUE_ROUND_TRIPS} * ph.settle
                                                : 0;
        uint32_t least = w.answered ? MARK_OVERDUE_MIN : OVERDUE_MIN;
        if (overdue < least) overdue = least;
        if (overdue < wait) wait = static_cast<uint16_t>(overdue);
    }
    for (;;) {
        if (ph.repeat_pending) {
            // Wait out the settle time for the acknowledgement that shows the request was old.
            while (!zm_rx_ready(z.frame) && settling(ph) && port_carrier())
                task_yield();
            if (!zm_rx_ready(z.frame) && port_carrier()) {
                if (!restart_at(ph, z.send.last_rpos)) return -1;
                return ZRPOS;
            }
        }
        z.call.rx_timeout = wait;
        int16_t r = zm_get_header(z);
        z.call.rx_timeout = full_wait;
        if (r == ZM_TIMEOUT) {
            quiet += wait;
            bool early = wait != full_wait;
            wait = full_wait; // asked again once early; a pause is waited out as before
            if (quiet <= QUIET_LIMIT) {
                ask_again(ph, early);
                continue;
            }
        } else {
            quiet = 0;
        }
        switch (r) {
        case ZM_TIMEOUT:
        case ZM_CARRIER:
        case ZCAN:
        case ZABORT:
        case ZFIN:
            return -1;
        case ZM_ERROR:
            zm_send_bin_header(z.frame, ZNAK);
            break;
        case ZRPOS: {
            uint32_t p = z.frame.rx_position;
            if (p == z.send.last_rpos && ph.restart_open) {
                // The restart it asks for is still to go out: that one answers both.
                if (!ph.restart_sent) return ZRPOS;
                if (settling(ph)) {
                    ph.repeat_pending = true;
                    break;
                }
            }
            if (!restart_at(ph, p)) return -1;
            return ZRPOS;
        }
        case ZACK:
            if (ph.asked_at_restart && ph.restart_open && z.frame.rx_position == z.send.last_rpos) {
                if (!restart_at(ph, z.send.last_rpos)) return -1;
                return ZRPOS;
            }
            if (ph.window_closed && !z.send.auto_window.answered && auto_window_on(ph)) {
                // Marks come before the frame's end, and so do their answers: one short of it
                // is a late answer to a mark; the frame's end answered first, no mark ever was.
                if (z.frame.rx_position < z.send.tx_position) {
                    z.send.auto_window.answered = 1;
                } else {
                    zm_auto_refused(z.send.auto_window);
                    apply_auto_window(ph);
                }
            }
            if (ph.clock != nullptr) {
                uint32_t p = z.frame.rx_position;
                uint32_t c = z.send.confirmed_position;
                zm_auto_acked(z.send.auto_window, p, p > c ? p - c : 0, clock_now(ph));
                apply_auto_window(ph);
            }
            z.send.confirmed_position = z.frame.rx_position;
            if (ph.restart_open && z.frame.rx_position > z.send.last_rpos) {
                // The restart got through: its round trip sets how long the next one settles.
                uint16_t rtt = since_restart(ph);
                ph.settle = rtt < SETTLE_MIN ? SETTLE_MIN : rtt > SETTLE_MAX ? SETTLE_MAX : rtt;
                ph.round_trip_seen = true;
                ph.restart_open = false;
                ph.repeat_pending = false;
            }
            if (z.frame.rx_position != z.send.last_rpos) ph.burst_halved = false;
            if (ack_any || z.send.tx_position == z.frame.rx_position) return ZACK;
            break;
        case ZRINIT:
            return ZRINIT;
        case ZSKIP:
            zm_report_skipped(z.call);
            return ZSKIP;
        default:
            zm_send_bin_header(z.frame, ZNAK);
            break;
        }
    }
}

void send_empty(Phase& ph, uint8_t end) {
    zm_send_data(ph.z.frame, end, 0, ph.z.call.transfer_buffer);
    ph.last_end = end;
    if (end == ZCRCQ) zm_auto_marked(ph.z.send.auto_window, ph.z.send.tx_position, clock_now(ph));
}

// Where the data phase goes next.
enum class Step : uint8_t {
    resync,        // after a ZRPOS answering ZEOF: an answer may be waiting already
    frame_start,   // a ZDATA header, then subpackets
    ack_point,     // wait for the receiver's answer to a frame that wants one
    handle_answer, // act on the answer in `Phase::answer`
    end_of_file,   // ZEOF, repeated until answered
    done,          // the receiver has the whole file
    skipped,       // the receiver skipped it
    failed,
};

// The operator's stop and the carrier, checked before every subpacket: false when the phase ends.
bool line_usable(Phase& ph) {
    ZmodemContext& z = ph.z;
    if (kernel_stop_requested()) z.call.abort_requested = 1;
    if (z.call.abort_requested) {
        zm_report(z.call, ZM_MSG_OPERATOR_CANCEL);
        zm_send_cancel();
        return false;
    }
    if (!port_carrier()) {
        zm_report(z.call, ZM_MSG_LOST_CARRIER);
        return false;
    }
    return true;
}

// The next subpacket's bytes into the transfer buffer: those still buffered for exactly this
// position, or a fresh read. False when the file could not be read (reported, cancelled).
bool take_data(Phase& ph, uint16_t* n, bool* ends_file) {
    ZmodemContext& z = ph.z;
    ZmSender& s = z.send;
    uint16_t want = s.block_length > ZM_BUFFER_DATA ? ZM_BUFFER_DATA : s.block_length;
    if (s.buffer_reusable) {
        uint16_t held = static_cast<uint16_t>(s.buffer_count);
        *n = held < want ? held : want;
        *ends_file = s.buffer_short && *n == held;
    } else {
        if (ph.file_at != s.tx_position && !seek_to(ph, s.tx_position)) {
            zm_report(z.call, ZM_MSG_IO_ERROR);
            zm_send_cancel();
            return false;
        }
        s.buffer_count = -1;
        s.buffer_position = s.tx_position;
        int32_t got = read_file(ph, z.call.transfer_buffer, want);
        if (got < 0) {
            // A failed read is no end of file: stop rather than report success.
            zm_report(z.call, ZM_MSG_IO_ERROR);
            zm_send_cancel();
            return false;
        }
        *n = static_cast<uint16_t>(got);
        s.buffer_count = static_cast<int16_t>(*n);
        s.buffer_short = *n < want ? 1 : 0;
        *ends_file = *n < want;
    }
    s.buffer_reusable = 0;
    return true;
}

// The end code of the next subpacket of n bytes: the file's end, a wait for an acknowledgement
// (noise on the reverse channel, a restart, the receiver's buffer full), a window mark, or on.
uint8_t choose_end(Phase& ph, uint16_t n, bool ends_file) {
    ZmSender& s = ph.z.send;
    if (ends_file) return ZCRCE;
    if (ph.junk_count > 3) return ZCRCW;
    if (s.sent_position == s.last_rpos) return ZCRCW;
    if (s.receiver_buffer != 0 && (ph.countdown -= n) <= 0) return ZCRCW;
    if (s.window_size != 0 &&
        (s.window_fill = static_cast<uint16_t>(s.window_fill + n)) >= s.window_spacing) {
        s.window_fill = 0;
        return ZCRCQ;
    }
    return ZCRCG;
}

// Puts the subpacket on the line, lets the length grow after a clean run, moves the position on.
void send_subpacket(Phase& ph, uint8_t end, uint16_t n) {
    ZmodemContext& z = ph.z;
    ZmSender& s = z.send;
    z.call.show_crc32 = z.frame.tx_header_crc32;
    zm_report_position(z.call, s.tx_position);
    zm_send_data(z.frame, end, n, z.call.transfer_buffer);
    ph.last_end = end;
    if (s.block_length < s.max_block_length) {
        if (++ph.grow_count > s.growth_threshold) {
            uint32_t doubled = 2u * s.block_length;
            s.block_length =
                static_cast<uint16_t>(doubled < s.max_block_length ? doubled : s.max_block_length);
            ph.grow_count = 0;
            // A length that held is tried again sooner next time.
            if (s.growth_threshold > GROWTH_LEAST)
                s.growth_threshold = static_cast<uint16_t>(s.growth_threshold / 2);
        }
    }
    s.tx_position += n;
    s.sent_position = s.tx_position;
    if (end == ZCRCQ) zm_auto_marked(s.auto_window, s.tx_position, clock_now(ph));
}

// The reverse channel while streaming: a CAN or the start of a header interrupts the stream. True
// when the frame was ended for an answer other than ZACK (left in ph.answer); what of the stream
// had not yet left the send ring is dropped then, since the receiver will not take it.
bool interrupted_by_receiver(Phase& ph) {
    ZmodemContext& z = ph.z;
    while (zm_rx_ready(z.frame)) {
        int16_t b = zm_read_byte_timeout(z, 0);
        if (b == ZM_CAN || b == ZPAD) {
            ph.answer = await_sync(ph, true, ASK_FRAME);
            if (ph.answer != ZACK) {
                port_purge_tx();
                send_empty(ph, ZCRCE);
                return true;
            }
        } else {
            ++ph.junk_count;
        }
    }
    return false;
}

// Lets the subpacket leave the send ring while watching the reverse channel: a request that
// arrives meanwhile stops the stream there, not after this subpacket and the next (a request
// tends to come in just as a subpacket starts, since the line holds about one). True as
// interrupted_by_receiver.
bool drained_or_interrupted(Phase& ph) {
    for (;;) {
        if (zm_rx_ready(ph.z.frame) && interrupted_by_receiver(ph)) return true;
        if (!port_carrier()) {
            port_purge_tx();
            return false;
        }
        if (port_tx_empty() && !zm_rx_ready(ph.z.frame)) return false;
        // The operator's stop does not wait for the subpacket to leave a slow line.
        if (kernel_stop_requested()) return false;
        task_yield();
    }
}

// The window: waits while too much is unconfirmed. True when the frame was ended: for an answer
// other than ZACK (left in ph.answer), or by the automatic window's asking again.
bool interrupted_by_window(Phase& ph) {
    ZmSender& s = ph.z.send;
    ph.window_closed = false;
    // A late answer from before a restart may confirm past where the stream now stands.
    while (s.window_size != 0 && s.tx_position > s.confirmed_position &&
           s.tx_position - s.confirmed_position >= s.window_size) {
        if (ph.last_end != ZCRCQ && !ph.window_closed) send_empty(ph, ZCRCQ);
        ph.answer = await_sync(ph, true, ph.window_closed ? ASK_FRAME : ASK_WINDOW);
        if (ph.answer != ZACK) {
            if (!ph.window_closed) {
                port_purge_tx();
                send_empty(ph, ZCRCE);
            }
            return true;
        }
    }
    return ph.window_closed;
}

// One frame: the ZDATA header, then subpackets until one wants an answer, the receiver
// interrupts, or the file ends.
Step stream_frame(Phase& ph) {
    ZmodemContext& z = ph.z;
    ph.countdown = z.send.receiver_buffer;
    z.send.window_fill = 0;
    ph.window_closed = false;
    zm_set_tx_position(z.frame, z.send.tx_position);
    zm_send_bin_header(z.frame, ZDATA);
    if (ph.restart_open && !ph.restart_sent) {
        ph.restart_sent = true;
        if (ph.since_restart != nullptr) timer_set(ph.since_restart, CLOCK_START);
    }
    for (;;) {
        if (!line_usable(ph)) return Step::failed;
        uint16_t n;
        bool ends_file;
        if (!take_data(ph, &n, &ends_file)) return Step::failed;
        uint8_t end = choose_end(ph, n, ends_file);
        send_subpacket(ph, end, n);
        if (end == ZCRCW) return Step::ack_point;
        if (drained_or_interrupted(ph) || interrupted_by_window(ph)) return Step::handle_answer;
        if (ph.last_end == ZCRCE) return Step::end_of_file;
    }
}

Step ack_point(Phase& ph) {
    ph.junk_count = 0;
    ph.grow_count = 0;
    ph.answer = await_sync(ph, false, ASK_FRAME);
    return Step::handle_answer;
}

// The receiver's answer to a frame: a restart or an acknowledgement starts the next frame, once
// the reverse channel holds nothing more that interrupts.
Step handle_answer(Phase& ph) {
    ZmodemContext& z = ph.z;
    int16_t answer = ph.answer;
    if (answer < 0) return Step::failed;
    if (answer == ZSKIP) {
        zm_report_skipped(z.call);
        return Step::skipped;
    }
    if (answer == ZRINIT) return Step::done;
    if (answer != ZACK && answer != ZRPOS) return Step::failed;
    while (zm_rx_ready(z.frame)) {
        int16_t b = zm_read_byte_timeout(z, 0);
        if (b == ZM_CAN || b == ZPAD) {
            ph.answer = await_sync(ph, true, ASK_FRAME);
            return Step::handle_answer;
        }
    }
    return Step::frame_start;
}

Step end_of_file(Phase& ph) {
    ZmodemContext& z = ph.z;
    z.call.show_crc32 = z.frame.tx_header_crc32;
    zm_report_position(z.call, z.send.tx_position);
    zm_set_tx_position(z.frame, z.send.tx_position);
    zm_send_bin_header(z.frame, ZEOF);
    int16_t answer = await_sync(ph, false, ASK_EOF);
    switch (answer) {
    case ZACK:
        return Step::end_of_file; // ZEOF again
    case ZRINIT:
        return Step::done;
    case ZSKIP:
        zm_report_skipped(z.call);
        return Step::skipped;
    case ZRPOS:
        return Step::resync;
    default:
        return Step::failed;
    }
}

} // namespace

ZmSent zm_data_phase(ZmodemContext& z) {
    Phase ph{z, z.send.tx_position, 0, 0, 0, nullptr, z.send.tx_position, 0};
    ph.ahead = static_cast<uint8_t*>(mem_alloc(READ_AHEAD));
    // Without this timer every request counts at once, as it would with a settle time of 0.
    ph.since_restart = timer_alloc();
    ph.clock = timer_alloc();
    if (ph.clock != nullptr) timer_set(ph.clock, CLOCK_START);
    AheadRoom room{ph};
    z.send.confirmed_position = 0;
    zm_auto_untimed(z.send.auto_window);
    apply_auto_window(ph);
    z.send.rpos_repeats = 0;
    Step step = Step::resync;
    for (;;) {
        switch (step) {
        case Step::resync:
            step = zm_rx_ready(z.frame) ? Step::ack_point : Step::frame_start;
            break;
        case Step::frame_start:
            step = stream_frame(ph);
            break;
        case Step::ack_point:
            step = ack_point(ph);
            break;
        case Step::handle_answer:
            step = handle_answer(ph);
            break;
        case Step::end_of_file:
            step = end_of_file(ph);
            break;
        case Step::done:
            return ZmSent::done;
        case Step::skipped:
            return ZmSent::skipped;
        case Step::failed:
            return ZmSent::failed;
        }
    }
}
