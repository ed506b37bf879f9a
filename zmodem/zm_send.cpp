// The ZMODEM sender: the entry point, the handshake, the file offer and the end of the batch.
#include "zmodem/zm_send.h"

#include <cstring>

#include "checks/crc32.h"
#include "checks/file_info.h"
#include "kernel/kernel.h"
#include "kernel/timer.h"
#include "platform/dos/dos.h"
#include "serial/port.h"
#include "zmodem/zm_context.h"
#include "zmodem/zm_frame.h"
#include "zmodem/zmodem.h"

namespace {

// Line format 3: eight data bits, no parity, one stop bit.
constexpr uint8_t FORMAT_8N1 = 3;

// Turns the receiver's ZRINIT flags and buffer size, together with the caller's options, into the
// limits the data phase works by. The steps build on each other: the window may lower block_cap,
// and block_cap and the receiver's buffer then bound the subpacket length.
void adopt_zrinit(ZmodemContext& z) {
    const ZmodemOptions& o = z.options;
    uint8_t flags = z.frame.rx_header[ZF0];
    z.send.receiver_flags = flags;
    z.frame.tx_crc32 = (flags & CANFC32) && o.want_crc32 ? 1 : 0;

    // A block_cap of 0 means no cap.
    z.send.block_cap = o.block_limit;
    if (o.tx_window != 0) {
        // The window is at least 256 and a multiple of 64, so its quarter is exact. A tx_window of
        // 1000 becomes 960 with a spacing of 240, and a block_cap of 0 then becomes 240 as well.
        uint16_t w = o.tx_window < 256 ? 256 : o.tx_window;
        z.send.window_size = static_cast<uint16_t>(w & ~63u);
        z.send.window_spacing = static_cast<uint16_t>(z.send.window_size / 4);
        if (z.send.block_cap > z.send.window_spacing)
            z.send.block_cap = z.send.window_spacing;
        else if (z.send.block_cap == 0 && z.send.window_spacing <= 1024)
            z.send.block_cap = z.send.window_spacing;
    } else {
        z.send.window_size = 0;
    }
    // The receiver can switch full escaping on but not off: a wish set from the options in
    // handshake stays.
    if (flags & ESCCTL) z.frame.escape_all = 1;
    // Window marks need acknowledgements to come back while data is still going out, so a receiver
    // without full duplex gets no window. A block_cap already lowered for the window stays
    // lowered.
    if (!(flags & CANFDX)) z.send.window_size = 0;

    // The size comes low byte first, and 0 means the receiver sets no limit. A frame_limit below
    // 32 is ignored. With a limit of 1024, a receiver's 8192 becomes 1024 and so does its 0; with
    // a limit of 4096, its 0 stays 0.
    uint16_t b = static_cast<uint16_t>(z.frame.rx_header[ZP0] | z.frame.rx_header[ZP1] << 8);
    uint16_t f = o.frame_limit;
    if (b != 0)
        z.send.receiver_buffer = (f >= 32 && b > f) ? f : b;
    else
        z.send.receiver_buffer = (f >= 32 && f <= 1024) ? f : 0;

    uint16_t speed = port_baud();
    // A reported speed of 0 falls outside the slow range and gets 1024.
    uint16_t base = (speed >= 1 && speed <= 300) ? 256 : 1024;
    if (z.send.receiver_buffer != 0 && z.send.receiver_buffer < base) base = z.send.receiver_buffer;
    if (z.send.block_cap != 0 && z.send.block_cap < base) base = z.send.block_cap;
    z.send.max_block_length = base;
    // Starts at half the maximum, 512 for 1024, and leaves send_subpacket to double it after a
    // clean run.
    z.send.block_length = static_cast<uint16_t>(base / 2);
}

// Wakes the receiver and waits for its ZRINIT: true when adopted (and ZSINIT answered).
bool handshake(ZmodemContext& z) {
    z.frame.last_sent = 0x40;
    z.frame.escape_all = z.options.escape_controls ? 1 : 0;
    zm_put_raw('r');
    zm_put_raw('z');
    zm_put_raw(0x0D);
    zm_set_tx_header(z.frame, 0, 0, 0, 0);
    zm_send_hex_header(z.frame, ZRQINIT);
    // A new batch, perhaps a new line and receiver: the automatic window learns afresh.
    z.send.auto_window = ZmAutoWindow{};
    return zm_await_zrinit(z);
}

// Marks the handle as gone after closing it, so a second call does nothing.
void close_file(ZmodemContext& z) {
    if (z.call.file_handle == ZM_FILE_NONE) return;
    zm_lock();
    dos_close(z.call.file_handle);
    zm_unlock();
    z.call.file_handle = ZM_FILE_NONE;
}

// Finds and opens the file, offers it and runs it to its end: true when it was sent or skipped
// (the call succeeds), false when it failed.
bool send_one(ZmodemContext& z, const char* path) {
    size_t path_length = std::strlen(path);
    // The terminating zero must fit too, so the longest path taken is ZM_PATH_SIZE - 1 characters.
    if (path_length >= ZM_PATH_SIZE) {
        zm_report(z.call, ZM_MSG_CANT_OPEN);
        zm_send_cancel();
        return false;
    }
    // Nothing in this function frees the buffer or closes the file; zm_send_file does both after
    // every return, early ones included.
    z.call.transfer_buffer = static_cast<uint8_t*>(mem_alloc(ZM_BUFFER_SIZE));
    if (z.call.transfer_buffer == nullptr) {
        zm_report(z.call, ZM_MSG_NO_MEMORY);
        zm_send_cancel();
        return false;
    }
    std::memcpy(z.call.path, path, path_length + 1);

    DosFindRecord found{};
    zm_lock();
    // DOS writes the search result to the current transfer area. That area is pointed at `found`
    // for this one call and put back under the same lock, so no other holder of the lock sees it
    // changed.
    DosFindRecord* saved_dta = dos_get_dta();
    dos_set_dta(&found);
    int search = dos_find_exact(z.call.path, 0);
    dos_set_dta(saved_dta);
    zm_unlock();
    int handle = -1;
    if (search >= 0) {
        switch (file_info_refusal(found)) {
        case FILE_INFO_OK:
            break;
        case FILE_INFO_TOO_LARGE: // its size cannot travel in 32-bit positions
            zm_report(z.call, ZM_MSG_TOO_LARGE);
            zm_send_cancel();
            return false;
        case FILE_INFO_NAME_TOO_LONG:
            zm_report(z.call, ZM_MSG_NAME_TOO_LONG);
            zm_send_cancel();
            return false;
        default:
            // Other refusals are treated as a file that was not found and end in the "can't open"
            // report below.
            search = -1;
            break;
        }
    }
    if (search >= 0) {
        zm_lock();
        handle = dos_open(z.call.path, DOS_OPEN_READ);
        zm_unlock();
    }
    if (handle < 0) {
        zm_report(z.call, ZM_MSG_CANT_OPEN);
        zm_send_cancel();
        return false;
    }
    z.call.file_handle = static_cast<uint16_t>(handle);

    // The offer's text lives apart from the transfer buffer, so a CRC pass (which fills the
    // buffer with file data) cannot spoil a repeated offer.
    char info[FILE_INFO_TEXT_MAX];
    std::memset(info, 0, sizeof info);
    size_t info_length = file_info_build(port_number(), found, info);

    char announcement[FILE_INFO_NAME_MAX + 3 + ZM_ESTIMATE_MAX];
    size_t name_length = std::strlen(found.name);
    std::memcpy(announcement, found.name, name_length);
    // Three bytes are the two spaces and the terminating zero, which leaves a complete string for
    // the estimate to be appended to.
    std::memcpy(announcement + name_length, "  ", 3);
    zm_append_estimate(found.size, announcement);
    zm_report_text(z.call, announcement);

    ZmSent r = zm_send_zfile(z, reinterpret_cast<const uint8_t*>(info),
                             static_cast<uint16_t>(info_length));
    if (r != ZmSent::failed) return true;
    // Giving up tells the receiver, which would otherwise wait out its own time-outs. (An
    // operator's abort has sent the sequence already.)
    if (!z.call.abort_requested) zm_send_cancel();
    return false;
}

} // namespace

// There is nothing to tell when this side does not escape everything or the receiver asked for it
// itself. Otherwise each answer except ZACK and ZCAN, a time-out included, costs one of twenty
// attempts.
bool zm_send_zsinit(ZmodemContext& z) {
    if (!z.frame.escape_all || (z.send.receiver_flags & ESCCTL)) return true;
    static const uint8_t empty_attention[1] = {0};
    for (int attempt = 0; attempt < 20; ++attempt) {
        zm_set_tx_header(z.frame, 0, 0, 0, 0);
        z.frame.tx_header[ZF0] = ESCCTL;
        zm_send_hex_header(z.frame, ZSINIT);
        zm_send_data(z.frame, ZCRCW, 1, empty_attention);
        int16_t r = zm_get_header(z);
        if (r == ZACK) return true;
        if (r == ZCAN) return false;
    }
    return false;
}

bool zm_await_zrinit(ZmodemContext& z) {
    // Ten headers are read at most; the eleventh pass gives up. A negative result or ZCAN ends the
    // wait at once, whatever is left.
    for (int left = 10;;) {
        if (--left < 0) {
            zm_report(z.call, ZM_MSG_TOO_MANY_ERRORS);
            return false;
        }
        int16_t r = zm_get_header(z);
        if (r < 0 || r == ZCAN) return false;
        switch (r) {
        case ZCHALLENGE:
            // A challenge is answered by sending its four bytes back unchanged.
            std::memcpy(z.frame.tx_header, z.frame.rx_header, 4);
            zm_send_hex_header(z.frame, ZACK);
            break;
        case ZCOMMAND:
            zm_set_tx_header(z.frame, 0, 0, 0, 0);
            zm_send_hex_header(z.frame, ZRQINIT);
            break;
        case ZRINIT:
            // Must come first: zm_send_zsinit decides by the receiver_flags and escape_all set
            // here.
            adopt_zrinit(z);
            return zm_send_zsinit(z);
        case ZRQINIT:
            // Passed over without a reply, though it uses up an attempt; any other ZRQINIT gets a
            // ZNAK.
            if (z.frame.rx_header[ZF0] == ZCOMMAND) break;
            [[fallthrough]];
        default:
            zm_send_hex_header(z.frame, ZNAK);
            break;
        }
    }
}

// Reads from the file's current position to its end through the transfer buffer, and leaves the
// file standing there. The lock is taken for each read, not for the whole pass, so a long file
// does not hold it throughout.
bool zm_file_crc32(ZmodemContext& z, uint32_t* crc) {
    uint32_t c = CRC32_START;
    bool ok = true;
    for (;;) {
        zm_lock();
        int32_t got = dos_read(z.call.file_handle, z.call.transfer_buffer, ZM_BUFFER_DATA);
        zm_unlock();
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        c = crc32_update(c, z.call.transfer_buffer, static_cast<size_t>(got));
        // One pad byte per piece keeps the line active during a long pass; extra pads ahead of a
        // header do no harm.
        zm_put_raw('*');
    }
    // The buffer now holds bytes of no known position: never answer a ZRPOS from them.
    z.send.buffer_count = -1;
    z.send.buffer_reusable = 0;
    *crc = ~c;
    return ok;
}

// The outer loop sends the offer and the inner one reads answers to it, so an answer that leaves
// offer_again false waits for the next header without repeating the offer.
ZmSent zm_send_zfile(ZmodemContext& z, const uint8_t* info, uint16_t length) {
    const ZmodemOptions& o = z.options;
    for (;;) {
        // The offer.
        z.frame.tx_header[ZF3] = 0;
        z.frame.tx_header[ZF2] = 0;
        // Skip-if-absent is the top bit above the management value: management 1 with it gives
        // 0x81.
        z.frame.tx_header[ZF1] = static_cast<uint8_t>(o.management + (o.skip_if_absent ? 0x80 : 0));
        z.frame.tx_header[ZF0] = static_cast<uint8_t>(o.conversion);
        zm_send_bin_header(z.frame, ZFILE);
        zm_send_data(z.frame, ZCRCW, length, info);

        bool offer_again = false;
        while (!offer_again) {
            int16_t r = zm_get_header(z);
            if (r < 0) return ZmSent::failed;
            switch (r) {
            case ZRPOS: {
                uint32_t p = z.frame.rx_position;
                z.send.tx_position = p;
                z.send.sent_position = p;
                // Must differ from p: choose_end makes a subpacket at last_rpos wait for an
                // acknowledgement, and restart_at counts a request for it as a repeat. For p = 0
                // this wraps to 0xFFFFFFFF, which still differs.
                z.send.last_rpos = p - 1;
                zm_lock();
                // Needed even for position 0, because answering a ZCRC has read the file to its
                // end.
                int64_t at = dos_seek(z.call.file_handle, p, DOS_SEEK_SET);
                zm_unlock();
                if (at < 0) {
                    zm_report(z.call, ZM_MSG_DISK_ERROR);
                    return ZmSent::failed;
                }
                z.send.buffer_reusable = 0;
                return zm_data_phase(z);
            }
            case ZCAN:
            case ZABORT:
            case ZFIN:
                return ZmSent::failed;
            case ZCRC: {
                uint32_t crc;
                if (!zm_file_crc32(z, &crc)) {
                    zm_report(z.call, ZM_MSG_DISK_ERROR);
                    return ZmSent::failed;
                }
                // The CRC travels in the four header bytes that otherwise hold a position.
                zm_set_tx_position(z.frame, crc);
                zm_send_bin_header(z.frame, ZCRC);
                break;
            }
            case ZSKIP:
                zm_report_skipped(z.call);
                return ZmSent::skipped;
            case ZRINIT:
                // The receiver repeated its ZRINIT: wait for the start of its next header, or
                // offer again when the line stays quiet.
                for (;;) {
                    int16_t b = zm_read_byte_timeout(z, 50);
                    // Leaves only the byte loop; offer_again is still false, so zm_get_header
                    // reads next.
                    if (b == ZPAD) break;
                    if (b < 0) {
                        offer_again = true;
                        break;
                    }
                }
                break;
            default:
                offer_again = true;
                break;
            }
        }
    }
}

// ZFIN is repeated after any answer not tested here, such as a late header from the data phase.
// "OO" is the last word and gets no reply.
void zm_sender_finish(ZmodemContext& z) {
    zm_report(z.call, ZM_MSG_ENDING);
    zm_set_tx_header(z.frame, 0, 0, 0, 0);
    for (;;) {
        zm_send_bin_header(z.frame, ZFIN);
        int16_t r = zm_get_header(z);
        if (r == ZFIN) {
            zm_put_raw('O');
            zm_put_raw('O');
            break;
        }
        if (r == ZCAN || r == ZM_TIMEOUT || r == ZM_CARRIER) break;
    }
    zm_report(z.call, ZM_MSG_DONE);
}

// One call handles at most one file, and a batch spans several calls. The limits agreed in the
// first call's handshake stay in z.send for the later ones. Every path runs through the cleanup at
// the end, so nothing may return before it.
int16_t zm_send_file(const char* path, int16_t mode, ProgressFn progress) {
    zm_init_contexts();
    ZmodemContext& z = *zm_context();
    uint8_t old_format = port_swap_format(FORMAT_8N1);
    uint8_t old_flow = port_flow_state();
    port_set_flow(static_cast<uint8_t>((old_flow | PORT_FLOW_OBEY_XON | PORT_FLOW_SEND_XOFF) &
                                       ~PORT_FLOW_CTRL_CK));
    zm_purge_rx(z.frame);
    z.call.abort_requested = 0;
    z.call.progress = progress;
    // Whatever the buffer held belonged to an earlier call.
    z.call.transfer_buffer = nullptr;
    z.send.buffer_count = -1;
    z.send.buffer_reusable = 0;
    z.send.buffer_short = 0;
    zm_report(z.call, ZM_MSG_NEW_LINE);
    // Set before anything can fail, since close_file runs on every path.
    z.call.file_handle = ZM_FILE_NONE;
    int16_t result = ZM_SUCCESS;

    z.call.timer = timer_alloc();
    if (z.call.timer == nullptr) {
        zm_report(z.call, ZM_MSG_NO_TIMER);
        zm_send_cancel();
        result = ZM_FAILURE;
    } else {
        // In tenths, so twenty seconds; it is in force during the handshake.
        z.call.rx_timeout = 200;
        // This is the start for later files; in the first call adopt_zrinit replaces it with half
        // the agreed maximum.
        z.send.block_length = 128;
        // A later file of the batch never starts above what the receiver can take.
        if (z.send.max_block_length != 0 && z.send.max_block_length < z.send.block_length)
            z.send.block_length = z.send.max_block_length;
        // The length doubles on the fifth subpacket of a clean run; restart_at raises the
        // threshold from 4 to 9 when errors repeat.
        z.send.growth_threshold = 4;
        bool go_on = true;
        if (mode == ZM_MODE_FIRST) {
            zm_report_totals(z.call);
            if (!handshake(z)) {
                zm_send_cancel();
                result = ZM_FAILURE;
                go_on = false;
            }
        }
        if (go_on) {
            zm_set_timeout(z.call);
            // An empty path is no error: a call may serve only to open or end the batch.
            if (path != nullptr && path[0] != 0)
                result = send_one(z, path) ? ZM_SUCCESS : ZM_FAILURE;
        }
        // Without a timer there is no end exchange: its reads could not time out.
        if (mode == ZM_MODE_END) zm_sender_finish(z);
    }

    if (z.call.transfer_buffer != nullptr) {
        mem_free(z.call.transfer_buffer);
        z.call.transfer_buffer = nullptr;
    }
    z.send.buffer_count = -1;
    z.send.buffer_reusable = 0;
    close_file(z);
    // Comes before the old flow control and line format return, so the closing bytes do not go out
    // under them.
    zm_flush_tx();
    if (z.call.timer != nullptr) {
        timer_free(z.call.timer);
        z.call.timer = nullptr;
    }
    port_set_flow(old_flow);
    port_swap_format(old_format);
    return result;
}
