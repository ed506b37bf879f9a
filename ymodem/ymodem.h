// The block-protocol engine: one engine for the XMODEM, YMODEM and YMODEM-G family, steered by the
// calling task's options record. Entry points send one file (or end the batch) and receive one
// file.
#pragma once
#include <cstdint>

// Twelve bytes, six 16-bit words, in this order.
struct YmodemOptions {
    uint16_t filename_exchange; // 1: spell the name before each file; lone EOT ends the batch
    uint16_t use_1k_blocks;     // 1: 1024-byte data blocks (STX)
    uint16_t streaming;         // 1: receiver starts with "G", sender never waits for ACKs
    uint16_t numbered_acks;     // 1: receiver follows ACK/NAK/"C"/"G" with number and complement
    uint16_t window;            // blocks the sender may run ahead once acks are numbered
    uint16_t header_kind;       // HEADER_NONE .. HEADER_UNIX_STAMP
};
static_assert(sizeof(YmodemOptions) == 12);

constexpr uint16_t HEADER_NONE = 0;
constexpr uint16_t HEADER_FILE_INFO = 1;
constexpr uint16_t HEADER_DOS_STAMP = 2;
constexpr uint16_t HEADER_UNIX_STAMP = 3;

// Row 0 XMODEM, 1 XMODEM-1K, 2 name exchange, 3 name exchange + SYN header, 4 YMODEM batch,
// 5 XMODEM-1K streaming, 6 YMODEM-G, 7 numbered acks + seconds header.
constexpr int YM_PRESET_COUNT = 8;
constexpr int YM_PRESET_XMODEM = 0;
constexpr int YM_PRESET_YMODEM_G = 6;
extern const YmodemOptions ym_presets[YM_PRESET_COUNT];

// The calling task's record (created on first request: all zero but window 4), or nullptr when
// the allocation failed. The task must have a current port.
YmodemOptions* ym_options();

// Progress report: kind, text (valid during the call only), value. Answer 0 stops the transfer.
// The value is 32 bits wide so that block counts of files up to 4 GiB - 1 arrive whole.
using YmProgressFn = uint16_t (*)(uint16_t kind, const char* text, uint32_t value);

// Sends the file named by path, or ends the batch when path is empty. 1 delivered, 0 error exit.
uint16_t ym_send_file(const char* path, YmProgressFn progress);
// Receives one file into path: empty (current directory), a directory ending in '\', '/' or ':',
// or a file name. 1 one file received (call again), 0 batch over or error exit.
uint16_t ym_receive(const char* path, YmProgressFn progress);
// Whether the file of the last YM_EV_RECV_FILE was there before and has been written over.
bool ym_replaced_file();
// With keep set, an offer of a file that is already there ends the reception (the protocol has
// no way to skip one) with the error of a file that cannot be created, the file untouched; then
// ym_kept_existing is true until the next call.
void ym_set_keep_existing(bool keep);
bool ym_kept_existing();

// Report kinds
constexpr uint16_t YM_EV_RESULT = 0;
constexpr uint16_t YM_EV_NOTICE = 1;
constexpr uint16_t YM_EV_SEND_FILE = 2;
constexpr uint16_t YM_EV_BLOCK_SENT = 3;
constexpr uint16_t YM_EV_ACK = 4;
constexpr uint16_t YM_EV_NAK = 5;
constexpr uint16_t YM_EV_REQUEST = 7;
constexpr uint16_t YM_EV_ACCEPT = 8;
constexpr uint16_t YM_EV_RECV_FILE = 9;
constexpr uint16_t YM_EV_SENDER_NAME = 10;
constexpr uint16_t YM_EV_BATCH_LEFT = 11;

// Values of kind-1 notices
constexpr uint16_t YM_NOTE_BATCH_END = 2;
constexpr uint16_t YM_NOTE_EOT_SENT = 10;
constexpr uint16_t YM_NOTE_FUTURE_BLOCK = 12;

// Value of the kind-0 report of a delivered file, and its text. Error code 1 has the same value,
// so completion is told by the text.
constexpr uint16_t YM_RESULT_DONE = 1;
extern const char YM_TEXT_END_OF_FILE[]; // "End of file"

// Error codes (values of kind-0 reports)
constexpr uint16_t YM_ERR_NOT_FOUND = 0;
constexpr uint16_t YM_ERR_CARRIER = 1;
constexpr uint16_t YM_ERR_OPERATOR = 2;
constexpr uint16_t YM_ERR_REMOTE = 3;
constexpr uint16_t YM_ERR_TIMEOUT = 4;
constexpr uint16_t YM_ERR_TOO_MANY = 5;
constexpr uint16_t YM_ERR_DISK = 6;
constexpr uint16_t YM_ERR_WRITE = 7;
constexpr uint16_t YM_ERR_DISK_FULL = 8;
constexpr uint16_t YM_ERR_NO_OPTIONS = 254;
constexpr uint16_t YM_ERR_NO_TIMER = 255;

// The fixed text of an error code (code 6 of the receiver reports the path instead).
const char* ym_error_text(uint16_t code);

// True for the kind-0 report of a delivered file (as opposed to an error exit).
bool ym_is_completion(uint16_t kind, const char* text, uint32_t value);
