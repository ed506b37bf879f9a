// Receiving one file of a batch: where it goes and under which name, the optional name exchange,
// header blocks in each layout, writing and cutting to the announced size, the file's date, the
// end of the file and of the batch.
#include <cstring>

#include "checks/batch_counters.h"
#include "checks/dos_time.h"
#include "checks/file_info.h"
#include "checks/number_text.h"
#include "kernel/kernel.h"
#include "platform/dos/dos.h"
#include "serial/port.h"
#include "ymodem/ym_link.h"
#include "ymodem/ym_names.h"
#include "ymodem/ym_reader.h"

namespace {

constexpr char DEFAULT_NAME[] = "RECEIVE.$$$";
constexpr uint16_t EXCHANGE_TENTHS = 600;
constexpr uint16_t NAK_TENTHS = 50;
constexpr uint8_t CHAR_TENTHS = 10;
constexpr size_t SENDER_NAME_ROOM = 16;

struct YmReceiver {
    YmLink link;
    YmReader reader;
    // The caller's path, then a received name at name_at (none when the path names a file).
    char path[YM_PATH_ROOM + FILE_INFO_NAME_MAX + 1];
    char* name_at;
    uint32_t size_left; // announced size still to come
    uint16_t dos_time, dos_date;
    uint32_t block_count; // N + 1 by the announced size; 0 when no size is known
    // A header or a finished name exchange announced a file: an EOT now ends that file (perhaps
    // an empty one), not the batch.
    bool announced;
    char sender_name[SENDER_NAME_ROOM + 1];
};

TimerHandle name_timer(const YmLink& link) {
    return link.timers[1];
}

// Puts a received name at the name position when there is one. A name that the name rule refuses
// (a path, ".", "..", control characters) is not used: the file goes to the default name.
void place_name(YmReceiver& r, const char* name, size_t length) {
    if (r.name_at == nullptr) return;
    char safe[FILE_INFO_NAME_MAX + 1];
    if (!file_info_safe_name(name, length, safe)) std::strcpy(safe, DEFAULT_NAME);
    std::strcpy(r.name_at, safe);
}

// The batch is over: no file followed. Result 0, no cancel sequence.
void end_batch(YmReceiver& r) {
    r.link.result = 0;
    ym_report_final(r.link, YM_EV_NOTICE, "No more files", YM_NOTE_BATCH_END);
    ym_link_close(r.link);
}

bool replaced = false;      // the file last created was there before
bool kept = false;          // the last offer was refused for the file already there
bool keep_existing = false; // ym_set_keep_existing

// Creates the file by the path buffer when none is open. False when the call has ended.
bool create_file(YmReceiver& r) {
    YmLink& link = r.link;
    if (link.file_open) return true;
    sys_lock();
    replaced = dos_entry_kind(r.path) == DOS_ENTRY_FILE;
    sys_unlock();
    // The protocol cannot skip a file: one that must stay ends the reception before it is touched.
    kept = replaced && keep_existing;
    if (kept) {
        replaced = false;
        ym_fail(link, r.path, YM_ERR_DISK);
        return false;
    }
    sys_lock();
    // Only a plain file is ever written: a link, directory, device or second name of a file under
    // the received name fails the create, and the call ends as for any file that cannot be made.
    int handle = dos_create_received(r.path, 0);
    sys_unlock();
    if (handle < 0) {
        ym_fail(link, r.path, YM_ERR_DISK);
        return false;
    }
    link.handle = handle;
    link.file_open = true;
    uint32_t blocks = r.block_count != 0 ? r.block_count - 1 : 0;
    if (!ym_report(link, YM_EV_RECV_FILE, r.path, blocks)) return false;
    if (r.sender_name[0] != '\0' && !ym_report(link, YM_EV_SENDER_NAME, r.sender_name, 0))
        return false;
    return true;
}

uint32_t get_le32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Header kinds 2 and 3: size, stamp, name at offset 8, the sending program's name at offset 25.
void read_stamp_header(YmReceiver& r, uint32_t* size) {
    const uint8_t* h = r.reader.buffer;
    size_t n = 0;
    while (n < 16 && h[8 + n] != ' ' && h[8 + n] != '\0')
        n++;
    place_name(r, reinterpret_cast<const char*>(h + 8), n);
    r.dos_time = static_cast<uint16_t>(h[4] | h[5] << 8);
    r.dos_date = static_cast<uint16_t>(h[6] | h[7] << 8);
    uint32_t seconds = get_le32(h + 4);
    if (r.link.opt.header_kind == HEADER_UNIX_STAMP && seconds != 0) {
        DosStamp st = unix_to_dos_time(seconds);
        r.dos_time = st.time;
        r.dos_date = st.date;
    }
    *size = get_le32(h);
    size_t m = 0;
    while (m < SENDER_NAME_ROOM && h[25 + m] != '\0')
        m++;
    std::memcpy(r.sender_name, h + 25, m);
    r.sender_name[m] = '\0';
}

enum HeaderOutcome : uint8_t { HEADER_GO_ON, HEADER_BATCH_END, HEADER_ENDED };

HeaderOutcome take_header(YmReceiver& r) {
    YmLink& link = r.link;
    YmReader& rd = r.reader;
    uint32_t size = 0;
    if (rd.syn_block || link.opt.header_kind != HEADER_FILE_INFO) {
        read_stamp_header(r, &size);
    } else if (rd.buffer[0] == 0) {
        if (link.opt.streaming) port_put_byte(YM_G); // the sender waits for one byte
        return HEADER_BATCH_END;
    } else {
        if (!ym_send_request(link, rd)) return HEADER_ENDED; // the request that starts the data
        uint8_t port = port_number();
        FileInfoRecord info;
        file_info_parse(port, reinterpret_cast<const char*>(rd.buffer), rd.length, &info);
        place_name(r, info.base_name, std::strlen(info.base_name));
        uint16_t files_left = batch_files_left(port);
        if (files_left > 1) {
            char text[12];
            size_t len = 0;
            *number_to_text(batch_bytes_left(port), 10, text, &len) = '\0';
            if (!ym_report(link, YM_EV_BATCH_LEFT, text, files_left)) return HEADER_ENDED;
        }
        // A size beyond 32 bits cannot be counted down: the blocks are then written whole.
        size = info.size_overflow ? 0 : info.size;
        r.dos_time = info.dos_time;
        r.dos_date = info.dos_date;
    }
    r.size_left = size;
    uint32_t block_length = link.opt.use_1k_blocks ? 1024 : 128;
    r.block_count = size != 0 ? size / block_length + (size % block_length != 0 ? 1 : 0) + 1 : 0;
    rd.status_text = "";
    r.announced = true;
    if (!create_file(r)) return HEADER_ENDED;
    rd.errors = 0;
    rd.first_block_pending = false;
    return HEADER_GO_ON;
}

// Writes the block just taken, cut to the announced size. False when the call has ended.
bool take_data(YmReceiver& r) {
    YmLink& link = r.link;
    YmReader& rd = r.reader;
    if (!create_file(r)) return false;
    uint32_t length = rd.length;
    if (r.block_count != 0) {
        if (length > r.size_left) length = r.size_left;
        r.size_left -= length;
    }
    if (length != 0) {
        int32_t written = ym_dos_write(link.handle, rd.buffer, length);
        if (written < 0) return ym_failed(link, YM_ERR_WRITE);
        if (static_cast<uint32_t>(written) < length) return ym_failed(link, YM_ERR_DISK_FULL);
    }
    rd.expected_block++;
    return true;
}

// EOT taken: the file is complete, or, when nothing named a file, the batch is over.
uint16_t take_end_of_file(YmReceiver& r) {
    YmLink& link = r.link;
    if (r.reader.expected_block == 1 && !r.announced) {
        end_batch(r);
        return 0;
    }
    // An empty file (a header, then the EOT) is a file like any other.
    if (!create_file(r)) return 0;
    if (r.dos_time != 0 || r.dos_date != 0) {
        sys_lock();
        dos_set_file_time(link.handle, r.dos_time, r.dos_date);
        sys_unlock();
    }
    ym_report_final(link, YM_EV_RESULT, YM_TEXT_END_OF_FILE, YM_RESULT_DONE);
    return ym_link_close(link);
}

enum ExchangeOutcome : uint8_t { EXCHANGE_DONE, EXCHANGE_BATCH_END, EXCHANGE_ENDED };

ExchangeOutcome exchange_failed(YmLink& link, uint16_t code) {
    ym_fail_code(link, code);
    return EXCHANGE_ENDED;
}

// The name exchange before the first request.
ExchangeOutcome exchange_name(YmReceiver& r) {
    YmLink& link = r.link;
    timer_set(name_timer(link), EXCHANGE_TENTHS);
    char stored[YM_SPELL_STORE + 1];
    for (;;) {
        // start: ask with NAK until the sender's go-ahead
        if (ym_carrier_lost()) return exchange_failed(link, YM_ERR_CARRIER);
        if (timer_expired(name_timer(link))) return exchange_failed(link, YM_ERR_TIMEOUT);
        if (kernel_stop_requested()) return exchange_failed(link, YM_ERR_OPERATOR);
        port_put_byte(YM_NAK);
        timer_set(link.timers[0], NAK_TENTHS);
        bool go = false;
        while (!go) {
            if (ym_carrier_lost()) return exchange_failed(link, YM_ERR_CARRIER);
            if (!port_rx_ready()) {
                task_yield();
                if (timer_expired(link.timers[0]) && !port_rx_ready()) break;
                continue;
            }
            uint8_t b = port_get_byte();
            if (b == YM_CAN) return exchange_failed(link, YM_ERR_REMOTE);
            if (b == YM_EOT) return EXCHANGE_BATCH_END;
            if (b == YM_ACK) go = true;
        }
        if (!go) continue;
        // characters
        size_t count = 0;
        uint8_t sum = 0;
        bool restart = false;
        while (!restart) {
            if (ym_carrier_lost()) return exchange_failed(link, YM_ERR_CARRIER);
            int b = ym_wait_byte(link, CHAR_TENTHS);
            if (b == YM_TIMEOUT || b == YM_U) {
                restart = true;
            } else if (b == YM_CAN) {
                return exchange_failed(link, YM_ERR_REMOTE);
            } else if (b == YM_EOT) {
                return EXCHANGE_BATCH_END;
            } else if (b == YM_SUB) {
                sum = static_cast<uint8_t>(sum + YM_SUB);
                port_put_byte(sum);
                int answer = ym_wait_byte(link, CHAR_TENTHS);
                if (answer == YM_CAN) return exchange_failed(link, YM_ERR_REMOTE);
                if (answer != YM_ACK) {
                    restart = true;
                    continue;
                }
                stored[count] = '\0';
                r.announced = true;
                if (r.name_at != nullptr) {
                    char name[YM_SPELL_STORE + 2];
                    ym_name_unspell(stored, name);
                    place_name(r, name, std::strlen(name));
                }
                return EXCHANGE_DONE;
            } else {
                // Places past the twelfth all land on the thirteenth.
                stored[count] = static_cast<char>(b);
                if (count < YM_SPELL_STORE - 1) count++;
                sum = static_cast<uint8_t>(sum + b);
                port_put_byte(YM_ACK);
            }
        }
    }
}

} // namespace

bool ym_replaced_file() {
    return replaced;
}

void ym_set_keep_existing(bool keep) {
    keep_existing = keep;
}

bool ym_kept_existing() {
    return kept;
}

uint16_t ym_receive(const char* path, YmProgressFn progress) {
    kept = false;
    YmReceiver r;
    std::memset(&r, 0, sizeof r);
    if (!ym_link_open(r.link, progress, 3, true)) return 0;
    YmLink& link = r.link;
    if (path == nullptr) path = "";
    size_t length = std::strlen(path);
    if (length >= YM_PATH_ROOM) {
        ym_fail(link, path, YM_ERR_DISK);
        return 0;
    }
    std::memcpy(r.path, path, length + 1);
    char last = length != 0 ? path[length - 1] : '\0';
    if (length == 0 || last == '\\' || last == '/' || last == ':') {
        r.name_at = r.path + length;
        std::strcpy(r.name_at, DEFAULT_NAME);
    }
    if (link.opt.filename_exchange) {
        ExchangeOutcome o = exchange_name(r);
        if (o == EXCHANGE_ENDED) return 0;
        if (o == EXCHANGE_BATCH_END) {
            end_batch(r);
            return 0;
        }
    }
    YmReader& rd = r.reader;
    ym_reader_start(rd);
    if (!ym_send_request(link, rd)) return 0;
    if (!ym_report(link, YM_EV_REQUEST, "Init", 1)) return 0;
    for (;;) {
        switch (ym_read_block(link, rd)) {
        case YM_BLOCK_ENDED:
            return 0;
        case YM_BLOCK_HEADER:
            switch (take_header(r)) {
            case HEADER_ENDED:
                return 0;
            case HEADER_BATCH_END:
                end_batch(r);
                return 0;
            case HEADER_GO_ON:
                break;
            }
            break;
        case YM_BLOCK_DATA:
            if (!take_data(r)) return 0;
            break;
        case YM_BLOCK_EOF:
            return take_end_of_file(r);
        }
    }
}
