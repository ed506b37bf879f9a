// Acknowledgements, requests and numbered acknowledgements as the sender reads them.
#include "ymodem/ym_acks.h"

#include "serial/port.h"

void ym_acks_start(YmAcks& acks) {
    acks.can_flag = false;
    acks.streaming = false;
    acks.errors = 0;
    acks.state = YM_ACK_IDLE;
    acks.next_block = 1;
    acks.window = 1;
    acks.check_mode = YM_CHECK_UNDECIDED;
    acks.saved_number = 0;
}

namespace {

// The byte after ACK or a NAK-like byte, and its complement: an acknowledgement or request by
// number. False when a report ended the call.
bool take_number(YmLink& link, YmAcks& a, uint8_t b) {
    a.window = 1;
    if (b != static_cast<uint8_t>(~a.saved_number)) {
        a.state = YM_ACK_DONE;
        return true;
    }
    int32_t n = a.next_block - ((a.next_block - a.saved_number) & 0xFF);
    if (n > a.next_block || n <= a.next_block - 20) { // stale or impossible
        a.state = YM_ACK_DONE;
        return true;
    }
    a.window = link.opt.window;
    bool go_on;
    if (a.state == YM_ACK_NUMBER) {
        if (a.acked_block <= n) a.acked_block = n;
        go_on = ym_report(link, YM_EV_ACK, "ACK S ", static_cast<uint32_t>(n));
    } else {
        a.next_block = n < 0 ? 0 : n;
        go_on = ym_report(link, YM_EV_NAK, "NAK S ", static_cast<uint32_t>(n));
    }
    a.state = YM_ACK_DONE;
    return go_on;
}

bool take_command(YmLink& link, YmAcks& a, uint8_t b) {
    if (b == YM_ACK) {
        if (a.check_mode == YM_CHECK_UNDECIDED) return true;
        a.state = YM_ACK_AFTER_ACK;
        a.errors = 0;
        if (a.window == 1) {
            a.acked_block++;
            return ym_report(link, YM_EV_ACK, "ACK   ", static_cast<uint32_t>(a.acked_block));
        }
        return true;
    }
    if (link.opt.streaming) {
        if (b != YM_G && b != YM_NAK) return true;
        if (a.check_mode == YM_CHECK_UNDECIDED) {
            a.check_mode = b == YM_G ? YM_CHECK_CRC16 : YM_CHECK_SUM;
            if (link.opt.header_kind == HEADER_NONE || a.batch_end) a.streaming = true;
            a.next_block = a.acked_block + 1;
        } else {
            a.streaming = true;
        }
        a.state = YM_ACK_AFTER_NAK;
        a.errors++;
        return ym_report(link, YM_EV_NAK, "NAK   ", static_cast<uint32_t>(a.next_block));
    }
    if (b != YM_NAK && b != YM_C) return true;
    if (a.check_mode == YM_CHECK_UNDECIDED)
        a.check_mode = b == YM_NAK ? YM_CHECK_SUM : YM_CHECK_CRC16;
    // Whatever is still queued belongs to a block the receiver wants again.
    port_purge_tx();
    delay_ticks();
    a.state = YM_ACK_AFTER_NAK;
    a.errors++;
    if (a.window == 1) {
        a.next_block = a.acked_block + 1;
        return ym_report(link, YM_EV_NAK, "NAK   ", static_cast<uint32_t>(a.next_block));
    }
    return true;
}

} // namespace

bool ym_read_acks(YmLink& link, YmAcks& a) {
    for (;;) {
        if (!port_rx_ready()) {
            // Streaming: all blocks put out so far count as acknowledged; the EOT never does.
            if (a.streaming && a.next_block <= a.end_slot) a.acked_block = a.next_block - 1;
            return true;
        }
        uint8_t b = port_get_byte();
        if (b == YM_CAN) {
            if (a.can_flag) {
                ym_fail_code(link, YM_ERR_REMOTE);
                return false;
            }
            a.can_flag = true;
        } else {
            a.can_flag = false;
        }
        if (a.state == YM_ACK_NUMBER || a.state == YM_NAK_NUMBER) {
            if (!take_number(link, a, b)) return false;
        }
        if (a.state == YM_ACK_AFTER_ACK || a.state == YM_ACK_AFTER_NAK) {
            a.saved_number = b;
            a.state = a.state == YM_ACK_AFTER_ACK ? YM_ACK_NUMBER : YM_NAK_NUMBER;
        }
        if (a.window == 1 || a.state == YM_ACK_IDLE) {
            if (!take_command(link, a, b)) return false;
        }
        if (a.state == YM_ACK_DONE) a.state = YM_ACK_IDLE;
        // Delivered: what follows (the receiver's request for the next file) is left for the
        // next call. Numbered acknowledgements still have their number and complement to come.
        if (a.acked_block >= a.end_slot && !link.opt.numbered_acks) return true;
    }
}
