// Wire layer shared by the sender and the receiver: control bytes, the call's link state, the
// error exit with its cancel sequence, byte waits and block output.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/timer.h"
#include "ymodem/ymodem.h"

constexpr uint8_t YM_SOH = 0x01;
constexpr uint8_t YM_STX = 0x02;
constexpr uint8_t YM_EOT = 0x04;
constexpr uint8_t YM_ACK = 0x06;
constexpr uint8_t YM_BS = 0x08;
constexpr uint8_t YM_NAK = 0x15;
constexpr uint8_t YM_SYN = 0x16;
constexpr uint8_t YM_CAN = 0x18;
constexpr uint8_t YM_SUB = 0x1A;
constexpr uint8_t YM_C = 'C';
constexpr uint8_t YM_G = 'G';
constexpr uint8_t YM_U = 'u';

constexpr int YM_TIMEOUT = -2; // ym_wait_byte found no byte in time

// Room for a host path: the caller's directory or file path, and a received name after it.
constexpr size_t YM_PATH_ROOM = 4096;

enum YmCheckMode : uint8_t { YM_CHECK_UNDECIDED, YM_CHECK_CRC16, YM_CHECK_SUM };

// The state one entry-point call keeps about its link; nothing survives the call.
struct YmLink {
    YmodemOptions opt; // copy taken at entry
    YmProgressFn progress;
    uint8_t saved_format; // line format in force at entry
    uint8_t saved_flow;   // flow-control mode in force at entry
    TimerHandle
        timers[3];   // [0] the byte timer; sender [1] progress; receiver [1] name, [2] attempt
    uint16_t result; // 1 until an error exit
    bool ended;      // the call has been closed (error exit or end of batch)
    bool file_open;
    int handle;
};

// Options copy, format 3, flow mode without XON/XOFF and control-byte detection, receive purge
// (when purge_rx is set), then timer_count timers. False when the call has already taken an error
// exit.
bool ym_link_open(YmLink& link, YmProgressFn progress, int timer_count, bool purge_rx);
// Frees the timers, closes an open file, puts flow mode and format back; returns the result.
uint16_t ym_link_close(YmLink& link);
// Error exit: result 0, cancel sequence, the kind-0 report, link close. The caller returns.
void ym_fail(YmLink& link, const char* text, uint16_t code);
void ym_fail_code(YmLink& link, uint16_t code); // with the code's fixed text
inline bool ym_failed(YmLink& link, uint16_t code) {
    ym_fail_code(link, code);
    return false;
}
// Five CAN and five BS after dropping what is still queued.
void ym_cancel();
// A report whose answer counts: false when it was 0 (the call then has ended, "Cancelled by
// operator").
bool ym_report(YmLink& link, uint16_t kind, const char* text, uint32_t value);
// A report whose answer is not looked at.
void ym_report_final(YmLink& link, uint16_t kind, const char* text, uint32_t value);
// The carrier is gone and nothing that came before it is left to read: bytes that arrived are
// always taken first.
bool ym_carrier_lost();
// The next byte, or YM_TIMEOUT after tenths of a second without one. Ignores the carrier.
int ym_wait_byte(YmLink& link, uint8_t tenths);

// Puts one block on the line: start byte, number, complement, data, check. Block 0 starts with
// SYN (and carries the sum) when header_kind is 2; otherwise the length chooses SOH or STX.
void ym_put_block(const YmLink& link, YmCheckMode check, uint32_t number, const uint8_t* data,
                  uint16_t length);

// The system lock around one DOS file call.
int64_t ym_dos_seek(int handle, int64_t offset);
int32_t ym_dos_read(int handle, void* buffer, uint32_t count);
int32_t ym_dos_write(int handle, const void* buffer, uint32_t count);
