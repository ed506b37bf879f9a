// Reading blocks: start byte, number and complement, data, check; duplicates, future blocks and
// the error path with its requests.
#include "ymodem/ym_reader.h"

#include "checks/crc16.h"
#include "kernel/kernel.h"
#include "serial/port.h"

namespace {

constexpr uint16_t ATTEMPT_TENTHS = 100;
constexpr uint8_t BYTE_TENTHS = 5;
constexpr uint8_t EOT_TENTHS = 30;
constexpr uint16_t FUTURE_WINDOW = 100;

TimerHandle attempt_timer(const YmLink& link) {
    return link.timers[2];
}

enum Step : uint8_t { STEP_NEXT, STEP_ERROR, STEP_ENDED };

// Error path: count, maybe fall back to the sum, ask again, report. STEP_ENDED when the call ended.
Step error_path(YmLink& link, YmReader& r) {
    // A block cut short because the line went is a lost carrier, not a line error.
    if (ym_carrier_lost()) {
        ym_fail_code(link, YM_ERR_CARRIER);
        return STEP_ENDED;
    }
    r.errors++;
    if (r.errors > 10) {
        ym_fail_code(link, YM_ERR_TOO_MANY);
        return STEP_ENDED;
    }
    if (r.first_block_pending && r.errors > 3) r.sum_fallback = true;
    if (!ym_send_request(link, r)) return STEP_ENDED;
    if (!ym_report(link, YM_EV_REQUEST, r.status_text, r.expected_block)) return STEP_ENDED;
    timer_set(attempt_timer(link), ATTEMPT_TENTHS);
    return STEP_NEXT;
}

// The data bytes and the check of a block whose number has been read. STEP_NEXT: good block.
Step read_body(YmLink& link, YmReader& r) {
    bool by_sum = r.sum_fallback || r.syn_block;
    size_t got = 0;
    while (got < r.length) {
        size_t n = port_get_bytes(r.buffer + got, r.length - got);
        if (n != 0) {
            got += n;
            continue;
        }
        // Bytes that came before the carrier went are still taken: what arrived is kept.
        if (!port_carrier()) {
            ym_fail_code(link, YM_ERR_CARRIER);
            return STEP_ENDED;
        }
        int b = ym_wait_byte(link, BYTE_TENTHS);
        if (b == YM_TIMEOUT) {
            r.status_text = "Short";
            return STEP_ERROR;
        }
        r.buffer[got++] = static_cast<uint8_t>(b);
    }
    if (by_sum) {
        uint8_t sum = 0;
        for (uint16_t i = 0; i < r.length; i++)
            sum = static_cast<uint8_t>(sum + r.buffer[i]);
        if (ym_wait_byte(link, BYTE_TENTHS) != sum) {
            r.status_text = "Chk";
            return STEP_ERROR;
        }
        return STEP_NEXT;
    }
    uint16_t crc = crc16_update(0, r.buffer, r.length);
    int hi = ym_wait_byte(link, BYTE_TENTHS);
    int lo = hi == YM_TIMEOUT ? YM_TIMEOUT : ym_wait_byte(link, BYTE_TENTHS);
    if (hi != (crc >> 8) || lo != (crc & 0xFF)) {
        r.status_text = "CRC";
        return STEP_ERROR;
    }
    return STEP_NEXT;
}

} // namespace

void ym_reader_start(YmReader& r) {
    r.expected_block = 1;
    r.first_block_pending = true;
    r.sum_fallback = false;
    r.syn_block = false;
    r.status_text = "Init";
    r.errors = 0;
    r.can_flag = false;
    r.length = 0;
    r.number = 0;
}

bool ym_send_request(YmLink& link, YmReader& r) {
    uint8_t number = r.first_block_pending ? 0 : static_cast<uint8_t>(r.expected_block & 0xFF);
    uint8_t request;
    if (link.opt.streaming) {
        if (!r.first_block_pending) {
            // Once streaming has begun there is no asking again: a lost block is a lost transfer.
            ym_fail_code(link, YM_ERR_TOO_MANY);
            return false;
        }
        request = r.sum_fallback ? YM_NAK : YM_G;
    } else {
        request = (r.sum_fallback || r.syn_block) ? YM_NAK : YM_C;
    }
    port_put_byte(request);
    if (link.opt.numbered_acks) {
        port_put_byte(number);
        port_put_byte(static_cast<uint8_t>(~number));
    }
    return true;
}

void ym_send_ack(const YmLink& link, uint8_t number, bool always) {
    if (link.opt.streaming && !always) return;
    port_put_byte(YM_ACK);
    if (link.opt.numbered_acks) {
        port_put_byte(number);
        port_put_byte(static_cast<uint8_t>(~number));
    }
}

namespace {

enum Outcome : uint8_t { SCAN, ERROR, ENDED, HEADER, DATA, END_OF_FILE };

// Waits for the next byte while the attempt timer runs: SCAN when one waits, ERROR ("Time") when
// the timer ran out first, ENDED when the carrier went.
Outcome wait_any(YmLink& link, YmReader& r) {
    while (!port_rx_ready()) {
        if (!port_carrier()) {
            ym_fail_code(link, YM_ERR_CARRIER);
            return ENDED;
        }
        task_yield();
        if (kernel_stop_requested()) {
            ym_fail_code(link, YM_ERR_OPERATOR);
            return ENDED;
        }
        if (timer_expired(attempt_timer(link)) && !port_rx_ready()) {
            r.status_text = "Time";
            return ERROR;
        }
    }
    return SCAN;
}

Outcome take_eot(YmLink& link, YmReader& r) {
    if (!link.opt.streaming) {
        // Ask once more: a lone EOT may be line noise.
        if (!ym_send_request(link, r)) return ENDED;
        r.status_text = "EOT";
        if (!ym_report(link, YM_EV_REQUEST, "EOT", r.expected_block)) return ENDED;
        if (ym_wait_byte(link, EOT_TENTHS) != YM_EOT) return ERROR;
    }
    ym_send_ack(link, static_cast<uint8_t>(r.expected_block & 0xFF), true);
    if (!ym_report(link, YM_EV_ACCEPT, r.status_text, r.expected_block)) return ENDED;
    return END_OF_FILE;
}

// A block whose start byte has been taken.
Outcome take_block(YmLink& link, YmReader& r, uint8_t start) {
    r.length = start == YM_STX ? 1024 : 128;
    r.syn_block = start == YM_SYN;
    int number = ym_wait_byte(link, BYTE_TENTHS);
    if (number == YM_TIMEOUT) return SCAN;
    int complement = ym_wait_byte(link, BYTE_TENTHS);
    if (complement == YM_TIMEOUT || complement != (~number & 0xFF)) return SCAN;
    uint32_t n = static_cast<uint32_t>(number);
    uint32_t expected_low = r.expected_block & 0xFF;
    if (n > expected_low && n <= r.expected_block + FUTURE_WINDOW) {
        if (!ym_report(link, YM_EV_NOTICE, "Future block", YM_NOTE_FUTURE_BLOCK)) return ENDED;
        return SCAN; // its data are scanned like any other bytes
    }
    Step step = read_body(link, r);
    if (step != STEP_NEXT) return step == STEP_ENDED ? ENDED : ERROR;
    r.number = static_cast<uint8_t>(n);
    if (n == 0 && r.expected_block == 1) {
        ym_send_ack(link, 0, false);
        if (!ym_report(link, YM_EV_ACCEPT, r.status_text, 1)) return ENDED;
        return HEADER;
    }
    r.first_block_pending = false;
    ym_send_ack(link, r.number, false);
    r.errors = 0;
    if (n == expected_low) {
        r.status_text = "";
        if (!ym_report(link, YM_EV_ACCEPT, "", r.expected_block)) return ENDED;
        return DATA;
    }
    r.status_text = "Dup";
    if (!ym_report(link, YM_EV_ACCEPT, "Dup", r.expected_block)) return ENDED;
    timer_set(attempt_timer(link), ATTEMPT_TENTHS);
    return SCAN;
}

Outcome scan_once(YmLink& link, YmReader& r) {
    Outcome o = wait_any(link, r);
    if (o != SCAN) return o;
    uint8_t b = port_get_byte();
    if (b == YM_CAN) {
        if (r.can_flag) {
            ym_fail_code(link, YM_ERR_REMOTE);
            return ENDED;
        }
        r.can_flag = true;
        return SCAN;
    }
    r.can_flag = false;
    if (b == YM_EOT) return take_eot(link, r);
    if (b == YM_SOH || b == YM_STX || b == YM_SYN) return take_block(link, r, b);
    return SCAN; // not a block start: dropped, no error counted
}

} // namespace

YmBlockResult ym_read_block(YmLink& link, YmReader& r) {
    timer_set(attempt_timer(link), ATTEMPT_TENTHS);
    for (;;) {
        switch (scan_once(link, r)) {
        case SCAN:
            break;
        case ERROR:
            if (error_path(link, r) == STEP_ENDED) return YM_BLOCK_ENDED;
            break;
        case ENDED:
            return YM_BLOCK_ENDED;
        case HEADER:
            return YM_BLOCK_HEADER;
        case DATA:
            return YM_BLOCK_DATA;
        case END_OF_FILE:
            return YM_BLOCK_EOF;
        }
    }
}
