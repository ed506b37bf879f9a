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
// Once a restart that broke into the sender's stream has been seen to come, a request whose
// restart is this many times later than the slowest of them (at least the floor, in tenths) is
// made again at once, not after the full time-out: the request or the restart's header may have
// been lost, and both ends would sit waiting for the other. Only restarts that broke into a
// stream are measured, since only those come through the sender's full queue.
constexpr uint16_t OVERDUE_ROUND_TRIPS = 4;
constexpr uint16_t OVERDUE_MIN = 20;
constexpr uint16_t CLOCK_START = 36000; // the longest a timer runs: an hour
// A sender that keeps talking after the cancel sequence holds the operator's stop for at most
// about a second: as many bytes as the line carries in one (port_baud() 0 is 115200 bit/s).
uint32_t quiet_bytes_max() {
    uint32_t speed = port_baud() != 0 ? port_baud() : 115200u;
    return speed / 10;
}
constexpr uint8_t BREAK_BYTE = 0xDD;
constexpr uint8_t PAUSE_BYTE = 0xDE;

bool exit_flush_registered = false;

// Operator abort during a file: cancel, let the line go quiet, cancel again.
void abort_file(ZmodemContext& z) {
    zm_send_cancel();
    zm_report(z.call, ZM_MSG_OPERATOR_CANCEL);
    for (uint32_t taken = 0, most = quiet_bytes_max(); taken < most; ++taken) {
        int16_t r = zm_read_byte_timeout(z, QUIET_TENTHS);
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
ZmReceived receive_data(ZmodemContext& z) {
    int budget = ERROR_BUDGET;
    Step step = Step::request;
    // After a request for P, what the sender had already sent from elsewhere is still on its way:
    // frames at other positions are passed over without a word until data at P comes, until our
    // own time-out since the request has passed, or until they have used up the garbage budget
    // (an error, as anywhere: the request goes again). Answering each with a request of its own
    // would make the sender start over again for every one.
    bool awaiting = false;
    RequestTimer since;
    // How long the restarts take: `asked` runs from the first request for the position awaited;
    // `measured` says that request broke into a stream (the last subpacket was no ZCRCW or ZCRCE).
    RequestTimer asked;
    bool streaming = false;
    bool measured = false;
    bool restart_seen = false;
    bool asked_early = false;
    uint16_t slowest = 0;
    uint16_t wait = z.call.rx_timeout;
    // A header or data error costs one unit and sends the attention string before the ZRPOS.
    auto error = [&]() -> bool {
        if (--budget < 0) return false;
        zm_send_attention(z);
        step = Step::request;
        return true;
    };
    auto timeout = [&]() -> bool {
        if (--budget < 0) {
            zm_report(z.call, ZM_MSG_TOO_MANY_ERRORS);
            return false;
        }
        step = Step::request;
        return true;
    };

    for (;;) {
        if (step == Step::request) {
            zm_set_tx_position(z.frame, z.receive.rx_file_position);
            zm_send_hex_request(z.frame, ZRPOS);
            if (!awaiting) {
                measured = streaming;
                if (asked.handle) timer_set(asked.handle, CLOCK_START);
            }
            awaiting = true;
            streaming = false;
            wait = z.call.rx_timeout;
            if (restart_seen && !asked_early) {
                uint32_t overdue = uint32_t{OVERDUE_ROUND_TRIPS} * slowest;
                if (overdue < OVERDUE_MIN) overdue = OVERDUE_MIN;
                if (overdue < wait) wait = static_cast<uint16_t>(overdue);
            }
            if (since.handle) timer_set(since.handle, wait);
            z.frame.rx_skip_garbage = zm_garbage_budget();
            step = Step::next_header;
        }
        if (step == Step::next_header) {
            // Everything received is on disk before the receiver waits for the sender's word.
            if (!zm_flush_received(z)) return ZmReceived::failed;
            if (awaiting && since.handle && timer_expired(since.handle)) {
                // Stale frames kept coming, but the data asked for did not.
                zm_report(z.call, ZM_MSG_TIMEOUT);
                if (wait != z.call.rx_timeout) asked_early = true; // once; then the full wait
                if (!timeout()) return ZmReceived::failed;
                continue;
            }
            z.frame.rx_hunt = awaiting ? ZM_HUNT_SKIPPING : ZM_HUNT_BETWEEN_FRAMES;
            // A quiet line ends the hunt when the request is due again, not a full time-out later.
            const uint16_t full_wait = z.call.rx_timeout;
            if (awaiting && since.handle) {
                uint16_t left = timer_remaining(since.handle);
                z.call.rx_timeout = left < 1 ? 1 : left < full_wait ? left : full_wait;
            }
            z.frame.rx_skip_deadline = awaiting ? since.handle : nullptr;
            int16_t h = zm_get_header(z);
            z.call.rx_timeout = full_wait;
            z.frame.rx_hunt = ZM_HUNT_PLAIN;
            z.frame.rx_skip_deadline = nullptr;
            if (h == ZM_TIMEOUT && awaiting && wait != full_wait) asked_early = true;
            switch (h) {
            case ZM_TIMEOUT:
            case ZNAK:
                if (!timeout()) return ZmReceived::failed;
                continue;
            case ZM_ERROR:
                if (!error()) return ZmReceived::failed;
                continue;
            case ZM_PASSED_OVER:
                continue; // the request is due again, above
            case ZFILE:
                zm_read_data(z, ZM_RX_DATA_MAX, z.call.transfer_buffer);
                step = Step::request;
                continue;
            case ZEOF:
                if (z.frame.rx_position != z.receive.rx_file_position) continue;
                z.call.show_crc32 = z.frame.rx_crc32;
                zm_report_position(z.call, z.frame.rx_position);
                zm_close_received(z);
                return ZmReceived::file;
            case ZSKIP:
                zm_close_received(z);
                return ZmReceived::skipped;
            case ZDATA:
                // A sparse file is written where the sender says, but never past its offer.
                if (z.receive.in_sparse && zm_sparse_position_allowed(z, z.frame.rx_position)) {
                    z.receive.rx_file_position = z.frame.rx_position;
                } else if (z.frame.rx_position != z.receive.rx_file_position) {
                    // Its subpackets are garbage to the hunt that follows.
                    if (awaiting) continue;
                    if (!error()) return ZmReceived::failed;
                    continue;
                }
                if (awaiting && measured && asked.handle) {
                    uint16_t took =
                        static_cast<uint16_t>(CLOCK_START - timer_remaining(asked.handle));
                    if (!restart_seen || took > slowest) slowest = took;
                    restart_seen = true;
                }
                awaiting = false;
                asked_early = false;
                step = Step::data;
                break;
            default: // carrier loss, ZCAN, anything unexpected
                return ZmReceived::failed;
            }
        }

        // One data subpacket.
        z.call.show_crc32 = z.frame.rx_crc32;
        zm_report_position(z.call, z.receive.rx_file_position);
        if (z.call.abort_requested) {
            abort_file(z);
            return ZmReceived::failed;
        }
        int16_t r = zm_read_data(z, ZM_RX_DATA_MAX, z.call.transfer_buffer);
        switch (r) {
        case ZM_ERROR:
            if (!error()) return ZmReceived::failed;
            continue;
        case ZM_TIMEOUT:
            if (!timeout()) return ZmReceived::failed;
            continue;
        case GOTCRCE:
        case GOTCRCG:
        case GOTCRCQ:
        case GOTCRCW:
            break;
        default: // carrier loss, ZCAN
            return ZmReceived::failed;
        }
        // Data that would leave the offer or wrap the position are asked for again, never written.
        if (!zm_data_in_bounds(z)) {
            if (!error()) return ZmReceived::failed;
            continue;
        }
        budget = ERROR_BUDGET;
        if (!zm_write_received(z)) return ZmReceived::failed;
        z.receive.rx_file_position += z.frame.rx_data_count;
        streaming = r == GOTCRCG || r == GOTCRCQ;
        if (r == GOTCRCE) {
            step = Step::next_header;
        } else if (r == GOTCRCQ || r == GOTCRCW) {
            zm_set_tx_position(z.frame, z.receive.rx_file_position);
            zm_send_hex_header(z.frame, ZACK);
            if (r == GOTCRCW) {
                zm_put_raw(ZM_XON);
                step = Step::next_header;
            }
        }
    }
}

} // namespace

ZmOffer zm_await_zfile(ZmodemContext& z) {
    for (int attempts = INVITATIONS;;) {
        if (--attempts < 0) {
            zm_report(z.call, ZM_MSG_TOO_MANY_ERRORS);
            return ZmOffer::failed;
        }
        uint8_t flags = CANFDX | CANOVIO | CANBRK;
        if (z.options.want_crc32 & 0xFF) flags |= CANFC32;
        if (z.frame.escape_all) flags |= ESCCTL;
        zm_set_tx_header(z.frame, 0, 0, 0, flags);
        zm_send_hex_header(z.frame, z.call.zrinit_type);
        if (z.call.zrinit_type == ZSKIP) z.call.zrinit_type = ZRINIT;

        bool attempt_over = false;
        while (!attempt_over) {
            int16_t h = zm_get_header(z);
            switch (h) {
            case ZCOMPL:
                break;
            case ZFILE:
                z.receive.in_conversion = z.frame.rx_header[ZF0];
                z.receive.in_management = z.frame.rx_header[ZF1];
                z.receive.in_transport = z.frame.rx_header[ZF2];
                z.receive.in_sparse = z.frame.rx_header[ZF3] & 0x40;
                z.call.zrinit_type = ZRINIT;
                if (zm_read_data(z, ZM_RX_DATA_MAX, z.call.transfer_buffer) == GOTCRCW)
                    return ZmOffer::file;
                zm_send_hex_header(z.frame, ZNAK);
                break;
            case ZSINIT: {
                z.frame.escape_all = z.frame.rx_header[ZF0] & ESCCTL;
                // Read beside the field so that a damaged string never replaces the last good one.
                uint8_t* text = z.call.transfer_buffer;
                if (zm_read_data(z, ZM_ATTENTION_SIZE - 1, text) == GOTCRCW) {
                    std::memcpy(z.receive.attention, text, z.frame.rx_data_count);
                    z.receive.attention[z.frame.rx_data_count] = '\0';
                    zm_set_tx_header(z.frame, 1, 0, 0, 0);
                    zm_send_hex_header(z.frame, ZACK);
                } else {
                    zm_send_hex_header(z.frame, ZNAK);
                }
                break;
            }
            case ZFREECNT:
                zm_set_tx_header(z.frame, 0xFF, 0xFF, 0xFF, 0xFF);
                zm_send_hex_header(z.frame, ZACK);
                break;
            case ZCOMMAND:
                if (zm_receive_command(z)) return ZmOffer::batch_end;
                break;
            case ZFIN:
                zm_receiver_finish(z);
                return ZmOffer::batch_end;
            case ZM_CARRIER:
            case ZCAN:
                return ZmOffer::failed;
            default:
                attempt_over = true;
                break;
            }
        }
    }
}

ZmReceived zm_receive_file(ZmodemContext& z) {
    z.receive.last_written = 0;
    z.receive.text_ended = 0;
    ZmReceived result;
    if (!zm_open_received(z)) {
        z.call.zrinit_type = ZSKIP;
        result = ZmReceived::skipped;
    } else {
        z.receive.rx_file_position = z.options.receive_offset;
        result = receive_data(z);
    }
    z.options.receive_offset = 0;
    return result;
}

void zm_send_attention(ZmodemContext& z) {
    for (size_t i = 0; i < ZM_ATTENTION_SIZE && z.receive.attention[i] != '\0'; ++i) {
        uint8_t b = static_cast<uint8_t>(z.receive.attention[i]);
        if (b == BREAK_BYTE) {
            port_send_break();
        } else if (b == PAUSE_BYTE) {
            timer_set(z.call.timer, 10);
            while (!timer_expired(z.call.timer))
                task_yield();
        } else {
            port_put_byte(b);
        }
    }
}

void zm_receiver_finish(ZmodemContext& z) {
    zm_report(z.call, ZM_MSG_ENDING);
    zm_set_tx_header(z.frame, 0, 0, 0, 0);
    for (int tries = 0; tries < 3; ++tries) {
        zm_purge_rx(z.frame);
        zm_send_hex_header(z.frame, ZFIN);
        int16_t r = zm_read_byte_timeout(z, 100);
        if (r == ZM_CARRIER) break;
        if (r == 'O') {
            zm_read_byte_timeout(z, 1);
            break;
        }
    }
    zm_report(z.call, ZM_MSG_DONE);
}

int16_t zm_receive(const char* prefix, ProgressFn progress) {
    zm_init_contexts();
    uint8_t saved_format = port_swap_format(3);
    uint8_t saved_flow = port_flow_state();
    port_set_flow(static_cast<uint8_t>((saved_flow | PORT_FLOW_OBEY_XON | PORT_FLOW_SEND_XOFF) &
                                       ~PORT_FLOW_CTRL_CK));
    ZmodemContext& z = *zm_context();
    zm_purge_rx(z.frame);

    z.call.abort_requested = 0;
    z.call.progress = progress;
    z.call.file_handle = ZM_FILE_NONE;
    z.call.transfer_buffer = nullptr;
    z.call.write_behind = nullptr;
    z.call.write_behind_count = 0;
    z.call.timer = nullptr;
    int16_t result = ZM_SUCCESS;
    bool failed = false;

    size_t prefix_length = prefix ? strnlen(prefix, ZM_PATH_SIZE) : 0;
    if (prefix_length >= ZM_PATH_SIZE) {
        // No name could follow a prefix this long.
        z.call.path[0] = '\0';
        z.call.prefix_end = 0;
        failed = true;
    } else {
        std::memcpy(z.call.path, prefix ? prefix : "", prefix_length);
        z.call.path[prefix_length] = '\0';
        z.call.prefix_end = static_cast<uint16_t>(prefix_length);
    }

    zm_set_timeout(z.call);
    if (z.receive.new_batch) {
        z.frame.last_sent = 0x40;
        z.frame.escape_all = static_cast<uint8_t>(z.options.escape_controls);
    }

    if (!failed) {
        z.call.transfer_buffer = static_cast<uint8_t*>(mem_alloc(ZM_RX_BUFFER_SIZE));
        if (!z.call.transfer_buffer) {
            zm_report(z.call, ZM_MSG_NO_MEMORY);
            failed = true;
        }
    }
    if (!failed) {
        // Without this room every subpacket is written on its own, which is slower but sound.
        z.call.write_behind = static_cast<uint8_t*>(mem_alloc(ZM_WRITE_BEHIND));
        z.call.write_behind_count = 0;
        if (!exit_flush_registered) {
            // A reception ended by a signal still leaves on disk all that arrived.
            exit_flush_registered = true;
            host_atexit(zm_flush_received_at_exit);
        }
        z.call.timer = timer_alloc();
        if (!z.call.timer) {
            zm_report(z.call, ZM_MSG_NO_TIMER);
            failed = true;
        }
    }

    if (!failed) {
        z.call.zrinit_type = ZRINIT;
        for (;;) {
            ZmOffer offer = zm_await_zfile(z);
            if (offer == ZmOffer::batch_end) {
                result = ZM_FAILURE;
                z.receive.new_batch = 1;
                break;
            }
            if (offer != ZmOffer::file) {
                failed = true;
                break;
            }
            ZmReceived received = zm_receive_file(z);
            if (received == ZmReceived::skipped) continue;
            if (received != ZmReceived::file) failed = true;
            break;
        }
    }

    if (failed) {
        zm_send_cancel();
        result = ZM_FAILURE;
        z.receive.new_batch = 1;
    }

    // Whatever arrived of a broken file stays on disk, closed; it bears the offered date since it
    // was created, so the next offer of the same file finishes it.
    zm_close_received_plain(z);
    if (z.call.transfer_buffer) mem_free(z.call.transfer_buffer);
    z.call.transfer_buffer = nullptr;
    if (z.call.write_behind) mem_free(z.call.write_behind);
    z.call.write_behind = nullptr;
    z.call.write_behind_count = 0;
    // The cancel sequence must leave before the port is handed back.
    zm_flush_tx();
    if (z.call.timer) timer_free(z.call.timer);
    z.call.timer = nullptr;
    port_set_flow(saved_flow);
    port_swap_format(saved_format);
    return result;
}
