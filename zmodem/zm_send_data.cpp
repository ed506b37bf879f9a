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
// (tenths): the last restart's round trip and half of it again, plus a margin, within these
// bounds. Requests sent before the receiver saw the restart come back within one round trip; one
// that tells of a damaged restart comes after it, and waits the rest of the settle time.
constexpr uint16_t SETTLE_START = 10;
constexpr uint16_t SETTLE_MIN = 3;
constexpr uint16_t SETTLE_MAX = 100;
constexpr uint16_t CLOCK_START = 36000; // the longest a timer runs: an hour
// A receiver that stays quiet this long (tenths) is gone; a shorter pause is waited out.
constexpr uint32_t QUIET_LIMIT = 600;

// What a quiet receiver is sent again: an empty frame wanting an acknowledgement, an empty
// ZCRCQ subpacket inside a frame still open, or the ZEOF.
enum Ask : uint8_t { ASK_FRAME, ASK_WINDOW, ASK_EOF };

struct Phase {
    ZmodemContext* z;
    uint32_t file_at; // where the next read of the file starts
    uint16_t junk_count;
    uint16_t grow_count;
    uint8_t last_end;
    // The read-ahead (nullptr when there was no room for it: every read then goes to the file):
    // `ahead_length` bytes of the file from `ahead_start`, after which the file itself stands.
    uint8_t* ahead;
    uint32_t ahead_start;
    uint16_t ahead_length;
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
};

// Gives the read-ahead and the restart clock back on every way out of the data phase.

struct AheadRoom {
    Phase& ph;
    ~AheadRoom() {
        if (ph.ahead != nullptr) mem_free(ph.ahead);
        ph.ahead = nullptr;
        if (ph.since_restart != nullptr) timer_free(ph.since_restart);
        ph.since_restart = nullptr;
    }
};

uint16_t since_restart(const Phase& ph) {
    if (ph.since_restart == nullptr) return 0xFFFF;
    return static_cast<uint16_t>(CLOCK_START - timer_remaining(ph.since_restart));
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
    int64_t at = dos_seek(ph.z->file_handle, p, DOS_SEEK_SET);
    sys_unlock();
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
        int32_t got = dos_read(ph.z->file_handle, out, want);
        sys_unlock();
        if (got > 0) ph.file_at += static_cast<uint32_t>(got);
        return got;
    }
    uint16_t n = 0;
    while (n < want) {
        uint32_t held = ph.ahead_start + ph.ahead_length - ph.file_at;
        if (held == 0) {
            zm_lock();
            int32_t got = dos_read(ph.z->file_handle, ph.ahead, READ_AHEAD);
            sys_unlock();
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
// wants an acknowledgement.
void ask_again(Phase& ph) {
    ZmodemContext* z = ph.z;
    if (ph.ask == ASK_WINDOW) {
        send_empty(ph, ZCRCQ);
        return;
    }
    zm_set_tx_position(z->tx_position);
    if (ph.ask == ASK_EOF) {
        zm_send_bin_header(ZEOF);
        return;
    }
    zm_send_bin_header(ZDATA);
    send_empty(ph, ZCRCW);
}

// Takes the receiver's request for p as a restart from there: 0, or -1 when the file cannot move.
int16_t restart_at(Phase& ph, uint32_t p) {
    ZmodemContext* z = ph.z;
    // A receiver asking for data wants it now: an XOFF before its request was noise.
    port_release_xoff();
    if (z->buffer_count >= 0 && z->buffer_position == p) {
        z->buffer_reusable = 1;
    } else {
        z->buffer_reusable = 0;
        if (!seek_to(ph, p)) {
            zm_report(ZM_MSG_DISK_ERROR);
            return -1;
        }
    }
    z->tx_position = p;
    z->confirmed_position = p;
    z->sent_position = p;
    if (p == z->last_rpos) {
        ++z->rpos_repeats;
        // One shorter length per error burst: the requests of one burst all tell of one damage.
        if (z->rpos_repeats > 2 && !ph.burst_halved) {
            ph.burst_halved = true;
            z->growth_threshold = static_cast<uint16_t>(2 * z->growth_threshold + 1);
            if (z->block_length > 64) z->block_length = static_cast<uint16_t>(z->block_length / 2);
        }
    }
    z->last_rpos = p;
    ph.restart_open = true;
    ph.restart_sent = false;
    ph.repeat_pending = false;
    return 0;
}

// Reads the receiver's answer: the deciding header type, or -1.
int16_t await_sync(Phase& ph, bool ack_any, Ask ask) {
    ZmodemContext* z = ph.z;
    ph.ask = ask;
    // Time-outs in a row, in tenths: a receiver may pause for a while and then go on.
    uint32_t quiet = 0;
    for (;;) {
        if (ph.repeat_pending) {
            // Wait out the settle time for the acknowledgement that shows the request was old.
            while (!zm_rx_ready() && settling(ph) && port_carrier())
                task_yield();
            if (!zm_rx_ready() && port_carrier()) {
                if (restart_at(ph, z->last_rpos) < 0) return -1;
                return ZRPOS;
            }
        }
        int16_t r = zm_get_header();
        if (r == ZM_TIMEOUT) {
            quiet += z->rx_timeout;
            if (quiet <= QUIET_LIMIT) {
                ask_again(ph);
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
            zm_send_bin_header(ZNAK);
            break;
        case ZRPOS: {
            uint32_t p = z->rx_position;
            if (p == z->last_rpos && ph.restart_open) {
                // The restart it asks for is still to go out: that one answers both.
                if (!ph.restart_sent) return ZRPOS;
                if (settling(ph)) {
                    ph.repeat_pending = true;
                    break;
                }
            }
            if (restart_at(ph, p) < 0) return -1;
            return ZRPOS;
        }
        case ZACK:
            z->confirmed_position = z->rx_position;
            if (ph.restart_open && z->rx_position > z->last_rpos) {
                // The restart got through: its round trip sets how long the next one settles.
                uint32_t rtt = since_restart(ph);
                uint32_t s = rtt + rtt / 2 + 2u;
                ph.settle = static_cast<uint16_t>(s < SETTLE_MIN   ? SETTLE_MIN
                                                  : s > SETTLE_MAX ? SETTLE_MAX
                                                                   : s);
                ph.restart_open = false;
                ph.repeat_pending = false;
            }
            if (z->rx_position != z->last_rpos) ph.burst_halved = false;
            if (ack_any || z->tx_position == z->rx_position) return ZACK;
            break;
        case ZRINIT:
            return ZRINIT;
        case ZSKIP:
            return zm_report_skipped();
        default:
            zm_send_bin_header(ZNAK);
            break;
        }
    }
}

void send_empty(Phase& ph, uint8_t end) {
    zm_send_data(end, 0, ph.z->transfer_buffer);
    ph.last_end = end;
}

enum Step { FRAME_START, ACK_POINT, HANDLE_ANSWER, END_OF_FILE, RESYNC };

} // namespace

int16_t zm_data_phase() {
    ZmodemContext* z = zm_context();
    Phase ph{z, z->tx_position, 0, 0, 0, nullptr, z->tx_position, 0};
    ph.ahead = static_cast<uint8_t*>(mem_alloc(READ_AHEAD));
    // Without this timer every request counts at once, as it would with a settle time of 0.
    ph.since_restart = timer_alloc();
    AheadRoom room{ph};
    z->confirmed_position = 0;
    z->rpos_repeats = 0;
    int32_t countdown = 0;
    int16_t answer = 0;
    Step step = RESYNC;

    for (;;) {
        switch (step) {
        case RESYNC:
            step = zm_rx_ready() ? ACK_POINT : FRAME_START;
            break;

        case FRAME_START: {
            countdown = z->receiver_buffer;
            z->window_fill = 0;
            zm_set_tx_position(z->tx_position);
            zm_send_bin_header(ZDATA);
            if (ph.restart_open && !ph.restart_sent) {
                ph.restart_sent = true;
                if (ph.since_restart != nullptr) timer_set(ph.since_restart, CLOCK_START);
            }
            step = END_OF_FILE; // replaced below unless the subpackets reach the file's end
            for (;;) {
                if (z->abort_requested) {
                    zm_report(ZM_MSG_OPERATOR_CANCEL);
                    zm_send_cancel();
                    return -1;
                }
                if (!port_carrier()) {
                    zm_report(ZM_MSG_LOST_CARRIER);
                    return -1;
                }
                // The data: bytes still buffered for exactly this position, or a fresh read.
                uint16_t want = z->block_length > ZM_BUFFER_DATA ? ZM_BUFFER_DATA : z->block_length;
                uint16_t n;
                bool ends_file;
                if (z->buffer_reusable) {
                    uint16_t held = static_cast<uint16_t>(z->buffer_count);
                    n = held < want ? held : want;
                    ends_file = z->buffer_short && n == held;
                } else {
                    if (ph.file_at != z->tx_position && !seek_to(ph, z->tx_position)) {
                        zm_report(ZM_MSG_IO_ERROR);
                        zm_send_cancel();
                        return -1;
                    }
                    z->buffer_count = -1;
                    z->buffer_position = z->tx_position;
                    int32_t got = read_file(ph, z->transfer_buffer, want);
                    if (got < 0) {
                        // A failed read is no end of file: stop rather than report success.
                        zm_report(ZM_MSG_IO_ERROR);
                        zm_send_cancel();
                        return -1;
                    }
                    n = static_cast<uint16_t>(got);
                    z->buffer_count = static_cast<int16_t>(n);
                    z->buffer_short = n < want ? 1 : 0;
                    ends_file = n < want;
                }
                z->buffer_reusable = 0;

                uint8_t end;
                if (ends_file) {
                    end = ZCRCE;
                } else if (ph.junk_count > 3) {
                    end = ZCRCW;
                } else if (z->sent_position == z->last_rpos) {
                    end = ZCRCW;
                } else if (z->receiver_buffer != 0 && (countdown -= n) <= 0) {
                    end = ZCRCW;
                } else if (z->window_size != 0 && (z->window_fill = static_cast<uint16_t>(
                                                       z->window_fill + n)) >= z->window_spacing) {
                    z->window_fill = 0;
                    end = ZCRCQ;
                } else {
                    end = ZCRCG;
                }

                z->show_crc32 = z->tx_header_crc32;
                zm_report_position(z->tx_position);
                zm_send_data(end, n, z->transfer_buffer);
                ph.last_end = end;

                if (z->block_length < z->max_block_length) {
                    if (++ph.grow_count > z->growth_threshold) {
                        uint32_t doubled = 2u * z->block_length;
                        z->block_length = static_cast<uint16_t>(
                            doubled < z->max_block_length ? doubled : z->max_block_length);
                        ph.grow_count = 0;
                    }
                }
                z->tx_position += n;
                z->sent_position = z->tx_position;

                if (end == ZCRCW) {
                    step = ACK_POINT;
                    break;
                }
                zm_flush_tx();

                // The reverse channel: a CAN or the start of a header interrupts the stream.
                bool interrupted = false;
                while (!interrupted && zm_rx_ready()) {
                    int16_t b = zm_read_byte_timeout(0);
                    if (b == ZM_CAN || b == ZPAD) {
                        port_purge_tx();
                        answer = await_sync(ph, true, ASK_FRAME);
                        if (answer != ZACK) {
                            send_empty(ph, ZCRCE);
                            interrupted = true;
                        }
                    } else {
                        ++ph.junk_count;
                    }
                }
                if (interrupted) {
                    step = HANDLE_ANSWER;
                    break;
                }

                // The window: wait while too much is unconfirmed.
                while (z->window_size != 0 &&
                       z->tx_position - z->confirmed_position >= z->window_size) {
                    if (ph.last_end != ZCRCQ) send_empty(ph, ZCRCQ);
                    answer = await_sync(ph, true, ASK_WINDOW);
                    if (answer != ZACK) {
                        port_purge_tx();
                        send_empty(ph, ZCRCE);
                        interrupted = true;
                        break;
                    }
                }
                if (interrupted) {
                    step = HANDLE_ANSWER;
                    break;
                }
                if (ph.last_end == ZCRCE) {
                    step = END_OF_FILE;
                    break;
                }
            }
            break;
        }

        case ACK_POINT:
            ph.junk_count = 0;
            ph.grow_count = 0;
            answer = await_sync(ph, false, ASK_FRAME);
            step = HANDLE_ANSWER;
            break;

        case HANDLE_ANSWER:
            if (answer < 0) return -1;
            if (answer == ZSKIP) return zm_report_skipped();
            if (answer == ZRINIT) return 0;
            if (answer != ZACK && answer != ZRPOS) return -1;
            step = FRAME_START;
            while (zm_rx_ready()) {
                int16_t b = zm_read_byte_timeout(0);
                if (b == ZM_CAN || b == ZPAD) {
                    answer = await_sync(ph, true, ASK_FRAME);
                    step = HANDLE_ANSWER;
                    break;
                }
            }
            break;

        case END_OF_FILE:
            z->show_crc32 = z->tx_header_crc32;
            zm_report_position(z->tx_position);
            zm_set_tx_position(z->tx_position);
            zm_send_bin_header(ZEOF);
            answer = await_sync(ph, false, ASK_EOF);
            if (answer == ZACK) break; // ZEOF again
            if (answer == ZRINIT) return 0;
            if (answer == ZSKIP) return zm_report_skipped();
            if (answer == ZRPOS) {
                step = RESYNC;
                break;
            }
            return -1;
        }
    }
}
