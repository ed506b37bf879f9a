// The ZMODEM receiver on the line: zm_receive, the invitation loop, the data phase of one file, the
// attention string and the closing ZFIN exchange.
#include "zmodem/zm_receive.h"

#include <cstring>

#include "kernel/kernel.h"
#include "kernel/timer.h"
#include "platform/host/host.h"
#include "serial/port.h"
#include "zmodem/zm_command.h"
#include "zmodem/zm_context.h"
#include "zmodem/zm_file.h"
#include "zmodem/zm_frame.h"
#include "zmodem/zmodem.h"

namespace {

constexpr int INVITATIONS = 15;
constexpr int ERROR_BUDGET = 20;
constexpr uint16_t QUIET_TENTHS = 10;
// A sender that keeps talking after the cancel sequence holds the operator's stop for at most
// about a second: as many bytes as the line carries in one (port_baud() 0 is 115200 bit/s).
uint32_t quiet_bytes_max() {
    uint32_t speed = port_baud() != 0 ? port_baud() : 115200u;
    return speed / 10;
}
constexpr uint8_t BREAK_BYTE = 0xDD;
constexpr uint8_t PAUSE_BYTE = 0xDE;

bool exit_flush_registered = false;

void set_tx_header(ZmodemContext* c, uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3) {
    c->tx_header[ZP0] = p0;
    c->tx_header[ZP1] = p1;
    c->tx_header[ZP2] = p2;
    c->tx_header[ZP3] = p3;
}

// Operator abort during a file: cancel, let the line go quiet, cancel again.
void abort_file() {
    zm_send_cancel();
    zm_report(ZM_MSG_OPERATOR_CANCEL);
    for (uint32_t taken = 0, most = quiet_bytes_max(); taken < most; ++taken) {
        int16_t r = zm_read_byte_timeout(QUIET_TENTHS);
        if (r == ZM_TIMEOUT) {
            zm_send_cancel();
            return;
        }
        if (r == ZM_CARRIER) return;
    }
}

enum class Step { request, next_header, data };

// The timer that measures how long the receiver has waited for the data it asked for.
struct RequestTimer {
    TimerHandle handle = timer_alloc();
    ~RequestTimer() {
        if (handle) timer_free(handle);
    }
};

// The data phase proper; zm_receive_file clears receive_offset around it.
int16_t receive_data(ZmodemContext* c) {
    int budget = ERROR_BUDGET;
    Step step = Step::request;
    // After a request for P, what the sender had already sent from elsewhere is still on its way:
    // frames at other positions are passed over without a word until data at P comes, or until
    // our own time-out since the request has passed. Answering each with a request of its own
    // would make the sender start over again for every one.
    bool awaiting = false;
    RequestTimer since;
    // A header or data error costs one unit and sends the attention string before the ZRPOS.
    auto error = [&]() -> bool {
        if (--budget < 0) return false;
        zm_send_attention();
        step = Step::request;
        return true;
    };
    auto timeout = [&]() -> bool {
        if (--budget < 0) {
            zm_report(ZM_MSG_TOO_MANY_ERRORS);
            return false;
        }
        step = Step::request;
        return true;
    };

    for (;;) {
        if (step == Step::request) {
            zm_set_tx_position(c->rx_file_position);
            zm_send_hex_request(ZRPOS);
            awaiting = true;
            if (since.handle) timer_set(since.handle, c->rx_timeout);
            step = Step::next_header;
        }
        if (step == Step::next_header) {
            // Everything received is on disk before the receiver waits for the sender's word.
            if (!zm_flush_received()) return -1;
            if (awaiting && since.handle && timer_expired(since.handle)) {
                // Stale frames kept coming, but the data asked for did not.
                zm_report(ZM_MSG_TIMEOUT);
                if (!timeout()) return -1;
                continue;
            }
            c->rx_skipping = awaiting ? 1 : 0;
            int16_t h = zm_get_header();
            c->rx_skipping = 0;
            switch (h) {
            case ZM_TIMEOUT:
            case ZNAK:
                if (!timeout()) return -1;
                continue;
            case ZM_ERROR:
                if (!error()) return -1;
                continue;
            case ZFILE:
                zm_read_data(ZM_RX_DATA_MAX, c->transfer_buffer);
                step = Step::request;
                continue;
            case ZEOF:
                if (c->rx_position != c->rx_file_position) continue;
                c->show_crc32 = c->rx_crc32;
                zm_report_position(c->rx_position);
                zm_close_received();
                return ZEOF;
            case ZSKIP:
                zm_close_received();
                return ZSKIP;
            case ZDATA:
                // A sparse file is written where the sender says, but never past its offer.
                if (c->in_sparse && zm_sparse_position_allowed(c->rx_position)) {
                    c->rx_file_position = c->rx_position;
                } else if (c->rx_position != c->rx_file_position) {
                    // Its subpackets are garbage to the hunt that follows.
                    if (awaiting) continue;
                    if (!error()) return -1;
                    continue;
                }
                awaiting = false;
                step = Step::data;
                break;
            default: // carrier loss, ZCAN, anything unexpected
                return -1;
            }
        }

        // One data subpacket.
        c->show_crc32 = c->rx_crc32;
        zm_report_position(c->rx_file_position);
        if (c->abort_requested) {
            abort_file();
            return -1;
        }
        int16_t r = zm_read_data(ZM_RX_DATA_MAX, c->transfer_buffer);
        switch (r) {
        case ZM_ERROR:
            if (!error()) return -1;
            continue;
        case ZM_TIMEOUT:
            if (!timeout()) return -1;
            continue;
        case GOTCRCE:
        case GOTCRCG:
        case GOTCRCQ:
        case GOTCRCW:
            break;
        default: // carrier loss, ZCAN
            return -1;
        }
        // Data that would leave the offer or wrap the position are asked for again, never written.
        if (!zm_data_in_bounds()) {
            if (!error()) return -1;
            continue;
        }
        budget = ERROR_BUDGET;
        if (!zm_write_received()) return -1;
        c->rx_file_position += c->rx_data_count;
        if (r == GOTCRCE) {
            step = Step::next_header;
        } else if (r == GOTCRCQ || r == GOTCRCW) {
            zm_set_tx_position(c->rx_file_position);
            zm_send_hex_header(ZACK);
            if (r == GOTCRCW) {
                zm_put_raw(ZM_XON);
                step = Step::next_header;
            }
        }
    }
}

} // namespace

int16_t zm_await_zfile() {
    ZmodemContext* c = zm_context();
    for (int attempts = INVITATIONS;;) {
        if (--attempts < 0) {
            zm_report(ZM_MSG_TOO_MANY_ERRORS);
            return -1;
        }
        uint8_t flags = CANFDX | CANOVIO | CANBRK;
        if (c->options.want_crc32 & 0xFF) flags |= CANFC32;
        if (c->escape_all) flags |= ESCCTL;
        set_tx_header(c, 0, 0, 0, flags);
        zm_send_hex_header(c->zrinit_type);
        if (c->zrinit_type == ZSKIP) c->zrinit_type = ZRINIT;

        bool attempt_over = false;
        while (!attempt_over) {
            int16_t h = zm_get_header();
            switch (h) {
            case ZCOMPL:
                break;
            case ZFILE:
                c->in_conversion = c->rx_header[ZF0];
                c->in_management = c->rx_header[ZF1];
                c->in_transport = c->rx_header[ZF2];
                c->in_sparse = c->rx_header[ZF3] & 0x40;
                c->zrinit_type = ZRINIT;
                if (zm_read_data(ZM_RX_DATA_MAX, c->transfer_buffer) == GOTCRCW) return ZFILE;
                zm_send_hex_header(ZNAK);
                break;
            case ZSINIT: {
                c->escape_all = c->rx_header[ZF0] & ESCCTL;
                // Read beside the field so that a damaged string never replaces the last good one.
                uint8_t* text = c->transfer_buffer;
                if (zm_read_data(ZM_ATTENTION_SIZE - 1, text) == GOTCRCW) {
                    std::memcpy(c->attention, text, c->rx_data_count);
                    c->attention[c->rx_data_count] = '\0';
                    set_tx_header(c, 1, 0, 0, 0);
                    zm_send_hex_header(ZACK);
                } else {
                    zm_send_hex_header(ZNAK);
                }
                break;
            }
            case ZFREECNT:
                set_tx_header(c, 0xFF, 0xFF, 0xFF, 0xFF);
                zm_send_hex_header(ZACK);
                break;
            case ZCOMMAND:
                if (zm_receive_command() == ZCOMPL) return ZCOMPL;
                break;
            case ZFIN:
                zm_receiver_finish();
                return ZCOMPL;
            case ZM_CARRIER:
            case ZCAN:
                return -1;
            default:
                attempt_over = true;
                break;
            }
        }
    }
}

int16_t zm_receive_file() {
    ZmodemContext* c = zm_context();
    c->last_written = 0;
    c->text_ended = 0;
    int16_t result;
    if (zm_open_received() < 0) {
        c->zrinit_type = ZSKIP;
        result = ZSKIP;
    } else {
        c->rx_file_position = c->options.receive_offset;
        result = receive_data(c);
    }
    c->options.receive_offset = 0;
    return result;
}

void zm_send_attention() {
    ZmodemContext* c = zm_context();
    for (size_t i = 0; i < ZM_ATTENTION_SIZE && c->attention[i] != '\0'; ++i) {
        uint8_t b = static_cast<uint8_t>(c->attention[i]);
        if (b == BREAK_BYTE) {
            port_send_break();
        } else if (b == PAUSE_BYTE) {
            timer_set(c->timer, 10);
            while (!timer_expired(c->timer))
                task_yield();
        } else {
            port_put_byte(b);
        }
    }
}

void zm_receiver_finish() {
    ZmodemContext* c = zm_context();
    zm_report(ZM_MSG_ENDING);
    set_tx_header(c, 0, 0, 0, 0);
    for (int tries = 0; tries < 3; ++tries) {
        zm_purge_rx();
        zm_send_hex_header(ZFIN);
        int16_t r = zm_read_byte_timeout(100);
        if (r == ZM_CARRIER) break;
        if (r == 'O') {
            zm_read_byte_timeout(1);
            break;
        }
    }
    zm_report(ZM_MSG_DONE);
}

int16_t zm_receive(const char* prefix, ProgressFn progress) {
    zm_init_contexts();
    uint8_t saved_format = port_swap_format(3);
    uint8_t saved_flow = port_flow_state();
    port_set_flow(static_cast<uint8_t>((saved_flow | 0x06) & ~0x08));
    zm_purge_rx();

    ZmodemContext* c = zm_context();
    c->abort_requested = 0;
    c->progress = progress;
    c->file_handle = ZM_FILE_NONE;
    c->transfer_buffer = nullptr;
    c->write_behind = nullptr;
    c->write_behind_count = 0;
    c->timer = nullptr;
    int16_t result = ZM_SUCCESS;
    bool failed = false;

    size_t prefix_length = prefix ? strnlen(prefix, ZM_PATH_SIZE) : 0;
    if (prefix_length >= ZM_PATH_SIZE) {
        // No name could follow a prefix this long.
        c->path[0] = '\0';
        c->prefix_end = 0;
        failed = true;
    } else {
        std::memcpy(c->path, prefix ? prefix : "", prefix_length);
        c->path[prefix_length] = '\0';
        c->prefix_end = static_cast<uint16_t>(prefix_length);
    }

    zm_set_timeout();
    if (c->new_batch) {
        c->last_sent = 0x40;
        c->escape_all = static_cast<uint8_t>(c->options.escape_controls);
    }

    if (!failed) {
        c->transfer_buffer = static_cast<uint8_t*>(mem_alloc(ZM_RX_BUFFER_SIZE));
        if (!c->transfer_buffer) {
            zm_report(ZM_MSG_NO_MEMORY);
            failed = true;
        }
    }
    if (!failed) {
        // Without this room every subpacket is written on its own, which is slower but sound.
        c->write_behind = static_cast<uint8_t*>(mem_alloc(ZM_WRITE_BEHIND));
        c->write_behind_count = 0;
        if (!exit_flush_registered) {
            // A reception ended by a signal still leaves on disk all that arrived.
            exit_flush_registered = true;
            host_atexit(zm_flush_received_at_exit);
        }
        c->timer = timer_alloc();
        if (!c->timer) {
            zm_report(ZM_MSG_NO_TIMER);
            failed = true;
        }
    }

    if (!failed) {
        c->zrinit_type = ZRINIT;
        for (;;) {
            int16_t answer = zm_await_zfile();
            if (answer == ZCOMPL) {
                result = ZM_FAILURE;
                c->new_batch = 1;
                break;
            }
            if (answer != ZFILE) {
                failed = true;
                break;
            }
            answer = zm_receive_file();
            if (answer == ZSKIP) continue;
            if (answer != ZEOF) failed = true;
            break;
        }
    }

    if (failed) {
        zm_send_cancel();
        result = ZM_FAILURE;
        c->new_batch = 1;
    }

    // Whatever arrived of a broken file stays on disk, closed; it bears the offered date since it
    // was created, so the next offer of the same file finishes it.
    zm_close_received_plain();
    if (c->transfer_buffer) mem_free(c->transfer_buffer);
    c->transfer_buffer = nullptr;
    if (c->write_behind) mem_free(c->write_behind);
    c->write_behind = nullptr;
    c->write_behind_count = 0;
    // The cancel sequence must leave before the port is handed back.
    zm_flush_tx();
    if (c->timer) timer_free(c->timer);
    c->timer = nullptr;
    port_set_flow(saved_flow);
    port_swap_format(saved_format);
    return result;
}
