// Link set-up and restore, the error exit, byte waits and block output.
#include "ymodem/ym_link.h"

#include <cstring>

#include "checks/crc16.h"
#include "kernel/kernel.h"
#include "platform/dos/dos.h"
#include "serial/port.h"

namespace {
// Brackets one transfer call: the port's line format and flow mode are saved and changed on entry,
// then put back on exit. State lives in the caller's YmLink, which ym_link_open must fill before
// the other link functions use it. Failures go through ym_fail, which cancels, reports and closes
// the link, so the caller only has to return. Byte waits and the closing drain share timers[0], so
// arming it for one replaces the other's time.
constexpr uint8_t LINE_FORMAT_8N1 = 3;
// Keeps RTS receive flow control, drops XON/XOFF both ways and Ctrl-C/Ctrl-K detection: every byte
// value is data in a block.
constexpr uint8_t FLOW_KEEP = 0xF1;
constexpr uint16_t DRAIN_TENTHS = 50;
} // namespace

// timer_count must not exceed the three slots of link.timers, and ym_wait_byte needs at least slot
// 0.
bool ym_link_open(YmLink& link, YmProgressFn progress, int timer_count, bool purge_rx) {
    std::memset(&link, 0, sizeof link);
    link.progress = progress;
    const YmodemOptions* opt = ym_options();
    if (opt != nullptr) link.opt = *opt;
    // Both settings are saved before the first failure exit below, because that exit closes the
    // link and writes them back.
    link.saved_format = port_swap_format(LINE_FORMAT_8N1);
    link.saved_flow = port_flow_state();
    // The mask clears bits 1 to 3: a saved 0x0F becomes 0x01.
    port_set_flow(link.saved_flow & FLOW_KEEP);
    if (purge_rx) port_purge_rx();
    link.file_open = false;
    link.handle = -1;
    link.result = 1;
    if (opt == nullptr) {
        ym_fail_code(link, YM_ERR_NO_OPTIONS);
        return false;
    }
    for (int i = 0; i < timer_count; i++) {
        link.timers[i] = timer_alloc();
        // If slot 1 fails, slot 2 is still null from the memset, so the close frees slot 0 alone.
        if (link.timers[i] == nullptr) {
            ym_fail_code(link, YM_ERR_NO_TIMER);
            return false;
        }
    }
    return true;
}

uint16_t ym_link_close(YmLink& link) {
    // What the call queued last (an ACK, the cancel sequence) must leave before the caller may
    // take the port down; bounded, since a peer may have stopped reading.
    if (link.timers[0] != nullptr) {
        // 50 tenths give the queue at most about five seconds; a lost carrier ends the wait
        // sooner.
        timer_set(link.timers[0], DRAIN_TENTHS);
        while (!port_tx_empty() && port_carrier() && !timer_expired(link.timers[0]))
            task_yield();
    }
    for (TimerHandle& t : link.timers) {
        if (t != nullptr) timer_free(t);
        t = nullptr;
    }
    if (link.file_open) {
        sys_lock();
        dos_close(link.handle);
        sys_unlock();
        link.file_open = false;
    }
    port_set_flow(link.saved_flow);
    port_swap_format(link.saved_format);
    link.ended = true;
    return link.result;
}

void ym_cancel() {
    // The block reader here gives up on two CANs in a row, so five still work with one damaged.
    static const uint8_t sequence[10] = {YM_CAN, YM_CAN, YM_CAN, YM_CAN, YM_CAN,
                                         YM_BS,  YM_BS,  YM_BS,  YM_BS,  YM_BS};
    port_purge_for_cancel();
    port_put_bytes(sequence, sizeof sequence);
}

void ym_fail(YmLink& link, const char* text, uint16_t code) {
    link.result = 0;
    ym_cancel();
    ym_report_final(link, YM_EV_RESULT, text, code);
    ym_link_close(link);
}

void ym_fail_code(YmLink& link, uint16_t code) {
    ym_fail(link, ym_error_text(code), code);
}

bool ym_report(YmLink& link, uint16_t kind, const char* text, uint32_t value) {
    if (link.progress == nullptr || link.progress(kind, text, value) != 0) return true;
    ym_fail_code(link, YM_ERR_OPERATOR);
    return false;
}

void ym_report_final(YmLink& link, uint16_t kind, const char* text, uint32_t value) {
    // Ignoring the answer lets ym_fail report without a refusal starting a second failure.
    if (link.progress != nullptr) link.progress(kind, text, value);
}

bool ym_carrier_lost() {
    return !port_rx_ready() && !port_carrier();
}

int ym_wait_byte(YmLink& link, uint8_t tenths) {
    if (port_rx_ready()) return port_get_byte();
    // Reached only when no byte was waiting, so a ready byte leaves the timer untouched.
    timer_set(link.timers[0], tenths);
    for (;;) {
        if (port_rx_ready()) return port_get_byte();
        task_yield();
        // The operator's stop ends the wait early; the report that follows answers it.
        if (timer_expired(link.timers[0]) || kernel_stop_requested()) {
            // A byte that came in during the last yield still counts.
            return port_rx_ready() ? port_get_byte() : YM_TIMEOUT;
        }
    }
}

// length must not exceed 1024, the data room in the frame.
void ym_put_block(const YmLink& link, YmCheckMode check, uint32_t number, const uint8_t* data,
                  uint16_t length) {
    uint8_t frame[3 + 1024 + 2];
    uint8_t start = length == 1024 ? YM_STX : YM_SOH;
    if (number == 0 && link.opt.header_kind == HEADER_DOS_STAMP) start = YM_SYN;
    frame[0] = start;
    frame[1] = static_cast<uint8_t>(number & 0xFF);
    // Block 257 goes out as 0x01 and 0xFE, which the reader checks against each other.
    frame[2] = static_cast<uint8_t>(~number & 0xFF);
    std::memcpy(frame + 3, data, length);
    size_t n = 3 + length;
    // A SYN block carries the sum even when check asks for CRC-16.
    if (start == YM_SYN || check == YM_CHECK_SUM) {
        uint8_t sum = 0;
        for (uint16_t i = 0; i < length; i++)
            sum = static_cast<uint8_t>(sum + data[i]);
        frame[n++] = sum;
    } else {
        uint16_t crc = crc16_update(0, data, length);
        frame[n++] = static_cast<uint8_t>(crc >> 8);
        frame[n++] = static_cast<uint8_t>(crc & 0xFF);
    }
    port_put_bytes(frame, n);
}

// The caller must not already hold the system lock, here or in the two calls below.
int64_t ym_dos_seek(int handle, int64_t offset) {
    sys_lock();
    int64_t r = dos_seek(handle, offset, DOS_SEEK_SET);
    sys_unlock();
    return r;
}

int32_t ym_dos_read(int handle, void* buffer, uint32_t count) {
    sys_lock();
    int32_t r = dos_read(handle, buffer, count);
    sys_unlock();
    return r;
}

int32_t ym_dos_write(int handle, const void* buffer, uint32_t count) {
    sys_lock();
    int32_t r = dos_write(handle, buffer, count);
    sys_unlock();
    return r;
}
