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

void adopt_zrinit(ZmodemContext* z) {
    const ZmodemOptions& o = z->options;
    uint8_t flags = z->rx_header[ZF0];
    z->receiver_flags = flags;
    z->tx_crc32 = (flags & CANFC32) && o.want_crc32 ? 1 : 0;

    z->block_cap = o.block_limit;
    if (o.tx_window != 0) {
        uint16_t w = o.tx_window < 256 ? 256 : o.tx_window;
        z->window_size = static_cast<uint16_t>(w & ~63u);
        z->window_spacing = static_cast<uint16_t>(z->window_size / 4);
        if (z->block_cap > z->window_spacing)
            z->block_cap = z->window_spacing;
        else if (z->block_cap == 0 && z->window_spacing <= 1024)
            z->block_cap = z->window_spacing;
    } else {
        z->window_size = 0;
    }
    if (flags & ESCCTL) z->escape_all = 1;
    if (!(flags & CANFDX)) z->window_size = 0;

    uint16_t b = static_cast<uint16_t>(z->rx_header[ZP0] | z->rx_header[ZP1] << 8);
    uint16_t f = o.frame_limit;
    if (b != 0)
        z->receiver_buffer = (f >= 32 && b > f) ? f : b;
    else
        z->receiver_buffer = (f >= 32 && f <= 1024) ? f : 0;

    uint16_t speed = port_baud();
    uint16_t base = (speed >= 1 && speed <= 300) ? 256 : 1024;
    if (z->receiver_buffer != 0 && z->receiver_buffer < base) base = z->receiver_buffer;
    if (z->block_cap != 0 && z->block_cap < base) base = z->block_cap;
    z->max_block_length = base;
    z->block_length = static_cast<uint16_t>(base / 2);
}

int16_t handshake(ZmodemContext* z) {
    z->last_sent = 0x40;
    z->escape_all = z->options.escape_controls ? 1 : 0;
    zm_put_raw('r');
    zm_put_raw('z');
    zm_put_raw(0x0D);
    std::memset(z->tx_header, 0, 4);
    zm_send_hex_header(ZRQINIT);
    return zm_await_zrinit();
}

void close_file(ZmodemContext* z) {
    if (z->file_handle == ZM_FILE_NONE) return;
    zm_lock();
    dos_close(z->file_handle);
    sys_unlock();
    z->file_handle = ZM_FILE_NONE;
}

// Finds and opens the file, offers it and runs it to its end: -1 sent or skipped (the call
// succeeds), 0 failed.
int16_t send_one(ZmodemContext* z, const char* path) {
    size_t path_length = std::strlen(path);
    if (path_length >= ZM_PATH_SIZE) {
        zm_report(ZM_MSG_CANT_OPEN);
        zm_send_cancel();
        return ZM_FAILURE;
    }
    z->transfer_buffer = static_cast<uint8_t*>(mem_alloc(ZM_BUFFER_SIZE));
    if (z->transfer_buffer == nullptr) {
        zm_report(ZM_MSG_NO_MEMORY);
        zm_send_cancel();
        return ZM_FAILURE;
    }
    std::memcpy(z->path, path, path_length + 1);

    DosFindRecord found{};
    zm_lock();
    DosFindRecord* saved_dta = dos_get_dta();
    dos_set_dta(&found);
    int search = dos_find_exact(z->path, 0);
    dos_set_dta(saved_dta);
    sys_unlock();
    int handle = -1;
    if (search >= 0) {
        switch (file_info_refusal(found)) {
        case FILE_INFO_OK:
            break;
        case FILE_INFO_TOO_LARGE: // its size cannot travel in 32-bit positions
            zm_report(ZM_MSG_TOO_LARGE);
            zm_send_cancel();
            return ZM_FAILURE;
        case FILE_INFO_NAME_TOO_LONG:
            zm_report(ZM_MSG_NAME_TOO_LONG);
            zm_send_cancel();
            return ZM_FAILURE;
        default:
            search = -1;
            break;
        }
    }
    if (search >= 0) {
        zm_lock();
        handle = dos_open(z->path, DOS_OPEN_READ);
        sys_unlock();
    }
    if (handle < 0) {
        zm_report(ZM_MSG_CANT_OPEN);
        zm_send_cancel();
        return ZM_FAILURE;
    }
    z->file_handle = static_cast<uint16_t>(handle);

    // The offer's text lives apart from the transfer buffer, so a CRC pass (which fills the
    // buffer with file data) cannot spoil a repeated offer.
    char info[FILE_INFO_TEXT_MAX];
    std::memset(info, 0, sizeof info);
    size_t info_length = file_info_build(found, info);

    char announcement[FILE_INFO_NAME_MAX + 3 + ZM_ESTIMATE_MAX];
    size_t name_length = std::strlen(found.name);
    std::memcpy(announcement, found.name, name_length);
    std::memcpy(announcement + name_length, "  ", 3);
    zm_append_estimate(found.size, announcement);
    zm_report_text(announcement);

    int16_t r =
        zm_send_zfile(reinterpret_cast<const uint8_t*>(info), static_cast<uint16_t>(info_length));
    if (r != -1) return ZM_SUCCESS;
    // Giving up tells the receiver, which would otherwise wait out its own time-outs. (An
    // operator's abort has sent the sequence already.)
    if (!z->abort_requested) zm_send_cancel();
    return ZM_FAILURE;
}

} // namespace

int16_t zm_send_zsinit() {
    ZmodemContext* z = zm_context();
    if (!z->escape_all || (z->receiver_flags & ESCCTL)) return 0;
    static const uint8_t empty_attention[1] = {0};
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::memset(z->tx_header, 0, 4);
        z->tx_header[ZF0] = ESCCTL;
        zm_send_hex_header(ZSINIT);
        zm_send_data(ZCRCW, 1, empty_attention);
        int16_t r = zm_get_header();
        if (r == ZACK) return 0;
        if (r == ZCAN) return -1;
    }
    return -1;
}

int16_t zm_await_zrinit() {
    ZmodemContext* z = zm_context();
    for (int left = 10;;) {
        if (--left < 0) {
            zm_report(ZM_MSG_TOO_MANY_ERRORS);
            return -1;
        }
        int16_t r = zm_get_header();
        if (r < 0 || r == ZCAN) return -1;
        switch (r) {
        case ZCHALLENGE:
            std::memcpy(z->tx_header, z->rx_header, 4);
            zm_send_hex_header(ZACK);
            break;
        case ZCOMMAND:
            std::memset(z->tx_header, 0, 4);
            zm_send_hex_header(ZRQINIT);
            break;
        case ZRINIT:
            adopt_zrinit(z);
            return zm_send_zsinit();
        case ZRQINIT:
            if (z->rx_header[ZF0] == ZCOMMAND) break;
            [[fallthrough]];
        default:
            zm_send_hex_header(ZNAK);
            break;
        }
    }
}

int zm_file_crc32(uint32_t* crc) {
    ZmodemContext* z = zm_context();
    uint32_t c = CRC32_START;
    int ok = 1;
    for (;;) {
        zm_lock();
        int32_t got = dos_read(z->file_handle, z->transfer_buffer, ZM_BUFFER_DATA);
        sys_unlock();
        if (got < 0) {
            ok = 0;
            break;
        }
        if (got == 0) break;
        c = crc32_update(c, z->transfer_buffer, static_cast<size_t>(got));
        zm_put_raw('*');
    }
    // The buffer now holds bytes of no known position: never answer a ZRPOS from them.
    z->buffer_count = -1;
    z->buffer_reusable = 0;
    *crc = ~c;
    return ok;
}

int16_t zm_send_zfile(const uint8_t* info, uint16_t length) {
    ZmodemContext* z = zm_context();
    const ZmodemOptions& o = z->options;
    for (;;) {
        // The offer.
        z->tx_header[ZF3] = 0;
        z->tx_header[ZF2] = 0;
        z->tx_header[ZF1] = static_cast<uint8_t>(o.management + (o.skip_if_absent ? 0x80 : 0));
        z->tx_header[ZF0] = static_cast<uint8_t>(o.conversion);
        zm_send_bin_header(ZFILE);
        zm_send_data(ZCRCW, length, info);

        bool offer_again = false;
        while (!offer_again) {
            int16_t r = zm_get_header();
            if (r < 0) return -1;
            switch (r) {
            case ZRPOS: {
                uint32_t p = z->rx_position;
                z->tx_position = p;
                z->sent_position = p;
                z->last_rpos = p - 1;
                zm_lock();
                int64_t at = dos_seek(z->file_handle, p, DOS_SEEK_SET);
                sys_unlock();
                if (at < 0) {
                    zm_report(ZM_MSG_DISK_ERROR);
                    return -1;
                }
                z->buffer_reusable = 0;
                return zm_data_phase();
            }
            case ZCAN:
            case ZABORT:
            case ZFIN:
                return -1;
            case ZCRC: {
                uint32_t crc;
                if (!zm_file_crc32(&crc)) {
                    zm_report(ZM_MSG_DISK_ERROR);
                    return -1;
                }
                zm_set_tx_position(crc);
                zm_send_bin_header(ZCRC);
                break;
            }
            case ZSKIP:
                return zm_report_skipped();
            case ZRINIT:
                // The receiver repeated its ZRINIT: wait for the start of its next header, or
                // offer again when the line stays quiet.
                for (;;) {
                    int16_t b = zm_read_byte_timeout(50);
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

void zm_sender_finish() {
    ZmodemContext* z = zm_context();
    zm_report(ZM_MSG_ENDING);
    std::memset(z->tx_header, 0, 4);
    for (;;) {
        zm_send_bin_header(ZFIN);
        int16_t r = zm_get_header();
        if (r == ZFIN) {
            zm_put_raw('O');
            zm_put_raw('O');
            break;
        }
        if (r == ZCAN || r == ZM_TIMEOUT || r == ZM_CARRIER) break;
    }
    zm_report(ZM_MSG_DONE);
}

int16_t zm_send_file(const char* path, int16_t mode, ProgressFn progress) {
    zm_init_contexts();
    ZmodemContext* z = zm_context();
    uint8_t old_format = port_swap_format(FORMAT_8N1);
    uint8_t old_flow = port_flow_state();
    port_set_flow(static_cast<uint8_t>((old_flow | PORT_FLOW_OBEY_XON | PORT_FLOW_SEND_XOFF) &
                                       ~PORT_FLOW_CTRL_CK));
    zm_purge_rx();
    z->abort_requested = 0;
    z->progress = progress;
    // Whatever the buffer held belonged to an earlier call.
    z->transfer_buffer = nullptr;
    z->buffer_count = -1;
    z->buffer_reusable = 0;
    z->buffer_short = 0;
    zm_report(ZM_MSG_NEW_LINE);
    z->file_handle = ZM_FILE_NONE;
    int16_t result = ZM_SUCCESS;

    z->timer = timer_alloc();
    if (z->timer == nullptr) {
        zm_report(ZM_MSG_NO_TIMER);
        zm_send_cancel();
        result = ZM_FAILURE;
    } else {
        z->rx_timeout = 200;
        z->block_length = 128;
        // A later file of the batch never starts above what the receiver can take.
        if (z->max_block_length != 0 && z->max_block_length < z->block_length)
            z->block_length = z->max_block_length;
        z->growth_threshold = 4;
        bool go_on = true;
        if (mode == ZM_MODE_FIRST) {
            zm_report_totals();
            if (handshake(z) != 0) {
                zm_send_cancel();
                result = ZM_FAILURE;
                go_on = false;
            }
        }
        if (go_on) {
            zm_set_timeout();
            if (path != nullptr && path[0] != 0) result = send_one(z, path);
        }
        // Without a timer there is no end exchange: its reads could not time out.
        if (mode == ZM_MODE_END) zm_sender_finish();
    }

    if (z->transfer_buffer != nullptr) {
        mem_free(z->transfer_buffer);
        z->transfer_buffer = nullptr;
    }
    z->buffer_count = -1;
    z->buffer_reusable = 0;
    close_file(z);
    zm_flush_tx();
    if (z->timer != nullptr) {
        timer_free(z->timer);
        z->timer = nullptr;
    }
    port_set_flow(old_flow);
    port_swap_format(old_format);
    return result;
}
