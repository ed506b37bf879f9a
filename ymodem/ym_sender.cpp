// Sending one file of a batch, or ending the batch: file, header block, block plan, optional name
// exchange, the paced main loop, the EOT.
#include <cstring>

#include "checks/dos_time.h"
#include "checks/file_info.h"
#include "kernel/kernel.h"
#include "platform/dos/dos.h"
#include "serial/port.h"
#include "ymodem/ym_acks.h"
#include "ymodem/ym_link.h"
#include "ymodem/ym_names.h"
#include "ymodem/ym_plan.h"

namespace {

constexpr uint16_t START_TENTHS = 600;   // for the first start character
constexpr uint16_t ACK_TENTHS = 200;     // after a block or the EOT has left
constexpr uint8_t BATCH_END_TENTHS = 50; // for the byte after the empty header block
constexpr uint8_t ECHO_TENTHS = 10;
constexpr uint16_t EXCHANGE_RESTARTS = 20;
// Sender's own error limit: a receiver that never stops asking must not hold the line forever.
constexpr uint16_t HEADER_GIVE_UP_ERRORS = 4;
constexpr uint16_t TOO_MANY_ERRORS = 11;
constexpr char SENDER_NAME[] = "Brevanthol";

struct YmSender {
    YmLink link;
    YmAcks acks;
    DosFindRecord found;
    YmPlan plan;
    uint16_t header_length; // 128, or 1024 for a file-information text that needs it
    uint8_t header[1024];
    uint8_t data[1024];
};

TimerHandle progress_timer(const YmLink& link) {
    return link.timers[1];
}

void put_le32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Header kinds 2 and 3: size, stamp, name, the sending program's name, the flag byte.
void build_stamp_header(YmSender& s) {
    const DosFindRecord& f = s.found;
    std::memset(s.header, 0, 128);
    put_le32(s.header, f.size);
    if (s.link.opt.header_kind == HEADER_UNIX_STAMP) {
        put_le32(s.header + 4, dos_to_unix_time(f.date, f.time));
    } else {
        s.header[4] = static_cast<uint8_t>(f.time);
        s.header[5] = static_cast<uint8_t>(f.time >> 8);
        s.header[6] = static_cast<uint8_t>(f.date);
        s.header[7] = static_cast<uint8_t>(f.date >> 8);
        std::memset(s.header + 8, ' ', 16);
    }
    size_t n = std::strlen(f.name);
    std::memcpy(s.header + 8, f.name, n < 16 ? n : 16); // the layout has sixteen places
    std::memcpy(s.header + 25, SENDER_NAME, sizeof SENDER_NAME - 1);
    s.header[41] = s.link.opt.header_kind == HEADER_DOS_STAMP ? 1 : 0;
    s.header_length = 128;
}

// Finds and opens the file and builds its header block. False when the call has ended.
bool open_file(YmSender& s, const char* path) {
    YmLink& link = s.link;
    if (std::strlen(path) >= YM_PATH_ROOM) {
        return ym_failed(link, YM_ERR_NOT_FOUND);
    }
    sys_lock();
    DosFindRecord* saved_dta = dos_get_dta();
    dos_set_dta(&s.found);
    int found = dos_find_exact(path, 0);
    dos_set_dta(saved_dta);
    int handle = found < 0 ? found : dos_open(path, DOS_OPEN_READ);
    sys_unlock();
    if (handle < 0) {
        return ym_failed(link, YM_ERR_NOT_FOUND);
    }
    link.handle = handle;
    link.file_open = true;
    // Sizes travel in 32 bits: a file of 4 GiB or more cannot be described, so it is refused.
    if (s.found.size_high != 0) {
        return ym_failed(link, YM_ERR_NOT_FOUND);
    }
    if (link.opt.header_kind == HEADER_FILE_INFO) {
        std::memset(s.header, 0, sizeof s.header);
        size_t length = file_info_build(port_number(), s.found, reinterpret_cast<char*>(s.header));
        if (length == 0) { // refused: a name or size the text cannot carry
            ym_fail_code(link, YM_ERR_NOT_FOUND);
            return false;
        }
        s.header_length = length <= 128 ? 128 : 1024;
    } else if (link.opt.header_kind != HEADER_NONE) {
        build_stamp_header(s);
    }
    return true;
}

// The name exchange before a file. False when the call has ended.
bool exchange_name(YmSender& s) {
    YmLink& link = s.link;
    char spelled[YM_SPELL_LENGTH];
    ym_name_spell(s.found.name, spelled);
    timer_set(progress_timer(link), START_TENTHS);
    uint16_t restarts = 0;
    for (;;) {
        // wait for NAK
        for (;;) {
            if (ym_carrier_lost()) return ym_failed(link, YM_ERR_CARRIER);
            if (restarts >= EXCHANGE_RESTARTS) return ym_failed(link, YM_ERR_TOO_MANY);
            if (timer_expired(progress_timer(link))) return ym_failed(link, YM_ERR_TIMEOUT);
            if (kernel_stop_requested()) return ym_failed(link, YM_ERR_OPERATOR);
            if (!port_rx_ready()) {
                task_yield();
                continue;
            }
            uint8_t b = port_get_byte();
            if (b == YM_CAN) return ym_failed(link, YM_ERR_REMOTE);
            if (b == YM_NAK) break;
        }
        port_put_byte(YM_ACK);
        port_put_byte(static_cast<uint8_t>(spelled[0]));
        uint8_t sum = static_cast<uint8_t>(spelled[0]);
        size_t sent = 1;
        bool restart = false;
        while (!restart) {
            if (ym_carrier_lost()) return ym_failed(link, YM_ERR_CARRIER);
            int b = ym_wait_byte(link, ECHO_TENTHS);
            if (b == YM_CAN) return ym_failed(link, YM_ERR_REMOTE);
            if (b != YM_ACK) {
                restart = true;
            } else if (sent == YM_SPELL_LENGTH) {
                port_put_byte(YM_SUB);
                sum = static_cast<uint8_t>(sum + YM_SUB);
                if (ym_carrier_lost()) return ym_failed(link, YM_ERR_CARRIER);
                if (ym_wait_byte(link, ECHO_TENTHS) == sum) {
                    port_put_byte(YM_ACK);
                    return true;
                }
                restart = true;
            } else {
                uint8_t c = static_cast<uint8_t>(spelled[sent++]);
                port_put_byte(c);
                sum = static_cast<uint8_t>(sum + c);
            }
        }
        port_put_byte(YM_U);
        restarts++;
    }
}

// Reads data block k from the file into s.data, SUB-filled; false when the call has ended.
bool read_data_block(YmSender& s, uint32_t k, uint16_t* length) {
    YmPlanBlock blk = ym_plan_block(s.plan, k);
    // Every block is positioned by its number, so a block asked for again is read again.
    if (ym_dos_seek(s.link.handle, static_cast<int64_t>(blk.offset)) < 0) {
        return ym_failed(s.link, YM_ERR_DISK);
    }
    int32_t got = ym_dos_read(s.link.handle, s.data, blk.length);
    if (got < 0) {
        return ym_failed(s.link, YM_ERR_DISK);
    }
    if (got < blk.length) std::memset(s.data + got, YM_SUB, static_cast<size_t>(blk.length - got));
    *length = blk.length;
    return true;
}

// The sender's own error limit. False when the call has ended.
bool check_errors(YmSender& s) {
    YmAcks& a = s.acks;
    if (s.link.opt.header_kind == HEADER_DOS_STAMP && a.acked_block == -1 && !a.batch_end &&
        a.errors >= HEADER_GIVE_UP_ERRORS) {
        // A receiver that cannot read the SYN header: go on as if it had been taken.
        a.acked_block = 0;
        a.next_block = 1;
        a.errors = 0;
    }
    if (a.errors >= TOO_MANY_ERRORS) {
        return ym_failed(s.link, YM_ERR_TOO_MANY);
    }
    return true;
}

// The file, or the batch end, has been delivered. At the batch end with a header block, that is
// the empty block 0 taken (or put out, when streaming).
bool delivered(const YmSender& s) {
    const YmAcks& a = s.acks;
    if (a.acked_block >= a.end_slot) return true;
    return a.batch_end && s.link.opt.header_kind == HEADER_FILE_INFO && a.acked_block >= 0;
}

// No block may go out yet: the receiver has not asked, or the window is full.
bool must_wait(const YmAcks& a) {
    return a.check_mode == YM_CHECK_UNDECIDED || a.acked_block + a.window < a.next_block;
}

// The main loop, from the first start character to the delivered file or batch end.
bool run_main_loop(YmSender& s) {
    YmLink& link = s.link;
    YmAcks& a = s.acks;
    ym_acks_start(a);
    TimerHandle progress = progress_timer(link);
    timer_set(progress, START_TENTHS);
    bool queued = false;
    for (;;) {
        // Delivered counts first: a receiver that hangs up right after its last ACK has had
        // the file.
        if (a.acked_block >= a.end_slot) return true;
        if (!port_carrier()) {
            // What came in before the carrier went is read first: it may be the last ACK.
            if (!ym_read_acks(link, a)) return false;
            if (delivered(s)) return true;
            return ym_failed(link, YM_ERR_CARRIER);
        }
        // The wait for an answer starts once what was queued has left: a slow line or a full
        // ring in streaming must not run the time-out down while data still flow.
        if (queued && !port_tx_empty()) timer_set(progress, ACK_TENTHS);
        if (timer_expired(progress)) return ym_failed(link, YM_ERR_TIMEOUT);
        if (kernel_stop_requested()) return ym_failed(link, YM_ERR_OPERATOR);
        if (must_wait(a)) {
            if (!ym_read_acks(link, a) || !check_errors(s)) return false;
            // Sleep only while still waiting: a start character just read means a block to send.
            if (must_wait(a) && !port_rx_ready()) task_yield();
            continue;
        }
        if (a.next_block < a.end_slot) {
            if (a.next_block == 0) {
                ym_put_block(link, a.check_mode, 0, s.header, s.header_length);
            } else {
                uint16_t length = 0;
                if (!read_data_block(s, static_cast<uint32_t>(a.next_block), &length)) return false;
                ym_put_block(link, a.check_mode, static_cast<uint32_t>(a.next_block), s.data,
                             length);
            }
            if (!ym_report(link, YM_EV_BLOCK_SENT, "Sent block ",
                           static_cast<uint32_t>(a.next_block)))
                return false;
        } else if (a.next_block == a.end_slot) {
            if (a.batch_end && link.opt.header_kind == HEADER_FILE_INFO) {
                // The empty header block has been delivered; a streaming receiver answers once.
                if (link.opt.streaming) ym_wait_byte(link, BATCH_END_TENTHS);
                return true;
            }
            port_put_byte(YM_EOT);
            if (!ym_report(link, YM_EV_NOTICE, "Sent EOT", YM_NOTE_EOT_SENT)) return false;
            if (a.batch_end && link.opt.filename_exchange) return true;
        }
        a.next_block++;
        queued = true;
        timer_set(progress, ACK_TENTHS);
        if (!ym_read_acks(link, a) || !check_errors(s)) return false;
    }
}

} // namespace

uint16_t ym_send_file(const char* path, YmProgressFn progress) {
    YmSender s;
    std::memset(&s, 0, sizeof s);
    // The receiver's request for this file may already be waiting: it is kept, not purged.
    if (!ym_link_open(s.link, progress, 2, false)) return 0;
    YmLink& link = s.link;
    YmAcks& a = s.acks;
    if (path == nullptr || path[0] == '\0') {
        a.batch_end = true;
        a.acked_block = -1;
        if (link.opt.header_kind == HEADER_FILE_INFO) {
            std::memset(s.header, 0, 128);
            s.header_length = 128;
            a.end_slot = 1;
        } else {
            a.end_slot = 0;
        }
    } else {
        if (!open_file(s, path)) return 0;
        a.acked_block = link.opt.header_kind == HEADER_NONE ? 0 : -1;
        if (link.opt.filename_exchange && !exchange_name(s)) return 0;
        s.plan = ym_plan_make(s.found.size, link.opt.use_1k_blocks != 0);
        if (!ym_report(link, YM_EV_SEND_FILE, s.found.name, s.plan.count)) return 0;
        a.end_slot = static_cast<int32_t>(s.plan.count) + 1;
    }
    if (!run_main_loop(s)) return 0;
    ym_report_final(link, YM_EV_RESULT, YM_TEXT_END_OF_FILE, YM_RESULT_DONE);
    return ym_link_close(link);
}
