// The ZMODEM engine's per-port state, its options, and how it reports progress.
//
// One ZmodemContext per port index 0-7; the engine finds the record of the calling task's current
// port (zm_context). A batch's state survives in it from one entry-point call to the next.
#pragma once
#include <cstddef>
#include <cstdint>

#include "checks/file_info.h"
#include "kernel/timer.h"
#include "zmodem/zm_auto_window.h"
#include "zmodem/zm_texts.h"
#include "zmodem/zmodem.h"

constexpr uint16_t ZM_CONTEXTS = 8;
constexpr uint16_t ZM_BUFFER_DATA = 1024; // data bytes of the transfer buffer
constexpr uint16_t ZM_BUFFER_SIZE =
    ZM_BUFFER_DATA + 1; // room for the subpacket reader's extra byte
// The receiver takes subpackets of up to 8 KiB, as senders with long blocks send them; what the
// sender puts out stays within ZM_BUFFER_DATA.
constexpr uint16_t ZM_RX_DATA_MAX = 8192;
constexpr uint16_t ZM_RX_BUFFER_SIZE = ZM_RX_DATA_MAX + 1;
constexpr uint16_t ZM_FILE_NONE = 0xFFFF; // file_handle when no file is open
// Room for a path: a sent file's path, or a receive prefix plus a host file name of up to
// FILE_INFO_NAME_MAX bytes. A longer path is refused, never cut.
constexpr size_t ZM_PATH_SIZE = 512;
constexpr size_t ZM_NAME_SIZE = FILE_INFO_NAME_MAX + 1; // in_name: any host file name and its NUL
constexpr size_t ZM_ATTENTION_SIZE = 33;                // 32 characters and the NUL
constexpr size_t ZM_RX_AHEAD = 512;                     // frame layer's read-ahead (zm_frame.h)
constexpr uint16_t ZM_WRITE_BEHIND = 32768;             // receiver: data gathered per file write

// Handler of a command text the other side asked to run (remote commands).
using ZmCommandHandler = uint16_t (*)(const char* text);

struct ZmodemOptions {
    ZmCommandHandler command_handler; // default zm_default_command_handler
    uint16_t conversion;              // 0: sender's ZF0; receiver: nonzero overrides the sender
    uint32_t receive_offset;          // 0: receiver's start position of the next file
    uint16_t management;              // 0: sender's ZF1; receiver: nonzero overrides the sender
    uint16_t skip_if_absent;          // 0: nonzero adds 80h to the management option
    uint16_t want_crc32;              // 1
    uint16_t frame_limit;             // 0: sender's limit on the receiver's buffer length
    uint16_t block_limit;             // 0: sender's upper bound of the subpacket length
    uint16_t tx_window;               // 0: sender's window in bytes, 0 = none
    uint16_t escape_controls;         // 0: escape every control character from the batch's start
};

// The frame layer's state, both directions: the last header read, the next header to send, the
// escaping in effect and the read-ahead.
// How the receiver's header hunt takes what is no header. Plain: everywhere but the data phase.
// Skipping: passing over frames at positions other than the one asked for, whose closing ZDLE and
// end code are garbage, and a run of them past the garbage budget no error. Between frames: the
// hunt for the next header of a file, where a subpacket's end (not only ZCRCW's) tells of a frame
// under way whose header was lost.
constexpr uint8_t ZM_HUNT_PLAIN = 0;
constexpr uint8_t ZM_HUNT_SKIPPING = 1;
constexpr uint8_t ZM_HUNT_BETWEEN_FRAMES = 2;

struct ZmFrame {
    uint8_t rx_type;         // type of the last header read
    uint8_t rx_header[4];    // ZP0..ZP3 of the last header read
    uint32_t rx_position;    // rx_header as a position, ZP0 least significant
    uint8_t rx_frame_kind;   // form of the last header read: 'A', 'B', 'C' or 0
    uint8_t rx_crc32;        // 'C' when the last header read was a CRC-32 header, else 0
    uint16_t rx_data_count;  // data bytes of the last subpacket read
    uint8_t tx_header[4];    // ZP0..ZP3 of the next header to send
    uint8_t tx_crc32;        // binary headers go out with CRC-32
    uint8_t tx_header_crc32; // CRC kind of the last header sent (0 = CRC-16); subpackets follow
    uint8_t last_sent;       // last byte put on the line by the escaping routine
    uint8_t escape_all;      // escape all control characters (in effect)
    // How the header hunt takes what is no header (ZM_HUNT_*).
    uint8_t rx_hunt;
    // Skipping: the garbage budget left since the request, which the frames passed over share
    // (the receiver restores zm_garbage_budget() with each request), and the time the request is
    // due again: the hunt ends once it has expired (nullptr: no such time).
    uint16_t rx_skip_garbage;
    TimerHandle rx_skip_deadline;
    // Bytes taken from the port in bulk but not yet decoded (zm_frame.h).
    uint16_t rx_ahead_pos;
    uint16_t rx_ahead_len;
    uint8_t rx_ahead[ZM_RX_AHEAD];
};

// What one entry-point call owns and reports through. A remote command's nested receive runs a
// call of its own on the same context: it keeps this record aside and puts it back afterwards.
struct ZmCall {
    ProgressFn progress;      // progress callback of the current call
    uint8_t abort_requested;  // set when the progress callback answered 0
    uint8_t show_crc32;       // position texts carry " CRC-32"
    uint16_t rx_timeout;      // default read time-out, tenths of a second
    TimerHandle timer;        // timer of the current call (read time-outs, pauses)
    uint8_t* transfer_buffer; // ZM_BUFFER_SIZE bytes (the receiver: ZM_RX_BUFFER_SIZE) for the
                              // current call, nullptr outside it
    uint16_t file_handle;     // DOS handle of the open file, ZM_FILE_NONE when none
    char path[ZM_PATH_SIZE];  // sent file's path, or receive prefix plus received name
    uint16_t prefix_end;      // receiver: offset in path where the prefix ends
    uint8_t zrinit_type;      // receiver: header type sent by the invitation loop
    // Receiver: received data not yet written, gathered so that the file sees few large writes
    // (zm_file.h); nullptr outside a call, or when the call could not get the room.
    uint8_t* write_behind;
    uint16_t write_behind_count;
};

// The sender's state: the capabilities adopted from ZRINIT (kept for the batch), the positions
// and subpacket length of the data phase, and what the transfer buffer holds.
struct ZmSender {
    uint8_t receiver_flags;      // ZF0 of the adopted ZRINIT
    uint16_t receiver_buffer;    // receiver's buffer length in effect (0 = no limit)
    uint16_t window_size;        // window in effect (0 = none)
    uint16_t window_fill;        // bytes sent since the last ZCRCQ
    uint16_t window_spacing;     // bytes between ZCRCQ subpackets
    uint16_t block_length;       // current subpacket length
    uint16_t block_cap;          // subpacket length limit in effect
    uint16_t max_block_length;   // ceiling of block_length
    uint16_t growth_threshold;   // subpackets needed before the length grows
    uint16_t rpos_repeats;       // ZRPOS at an unchanged position
    uint32_t tx_position;        // file position of the next data byte
    uint32_t sent_position;      // position after the last subpacket sent
    uint32_t confirmed_position; // last position confirmed by the receiver
    uint32_t last_rpos;          // position of the most recent ZRPOS
    uint8_t buffer_reusable;     // the buffer already holds the data of the requested position
    int16_t buffer_count;        // file bytes held in the buffer; -1 when it holds none
    uint32_t buffer_position;    // file position of the buffer's first byte
    // The read that filled the buffer returned fewer bytes than it asked for.
    uint8_t buffer_short;
    ZmAutoWindow auto_window; // the window of its own, for the batch (no tx_window set)
};

// The receiver's state: the batch's flag and attention string, the file on offer and how its data
// are written.
enum ZmLocalUse : uint8_t {
    ZM_LOCAL_NEW,      // no local file: created
    ZM_LOCAL_REPLACED, // an existing file written over from the start
    ZM_LOCAL_APPENDED, // written on at the end of an existing file
    ZM_LOCAL_RESUMED,  // continued where an earlier reception left it
    ZM_LOCAL_KEPT,     // the offer was refused for the existing file
};

struct ZmReceiver {
    uint8_t new_batch;                 // the next call starts a new batch (initially 1)
    char attention[ZM_ATTENTION_SIZE]; // attention string from ZSINIT, NUL-terminated
    uint32_t rx_file_position;         // file position of the next expected data byte
    uint8_t in_conversion;             // offered file's ZF0
    uint8_t in_management;             // offered file's ZF1
    uint8_t in_sparse;                 // offered file's ZF3 and 40h
    uint8_t in_transport;              // offered file's ZF2
    uint32_t in_length;                // offered file's length
    uint16_t in_time;                  // offered file's DOS time
    uint16_t in_date;                  // offered file's DOS date
    char in_name[ZM_NAME_SIZE];        // offered file's base name
    uint32_t append_offset;            // added to write positions when appending
    uint8_t last_written;              // text-mode state
    uint8_t text_ended;                // text-mode state
    uint8_t stamp_kept;                // the open file bears the offer's stamp since its last write
    // What the last offer did to a local file of its name (ZmLocalUse), and at what offset
    // an append or a resume went on; kept until the next offer, for the board's log.
    uint8_t local_use;
    uint32_t local_at;
    char empty_prefix; // always 0: the empty prefix of the default command handler
};

struct ZmodemContext {
    ZmodemOptions options;
    ZmFrame frame;
    ZmCall call;
    ZmSender send;
    ZmReceiver receive;
};

// Once per program run: every context's options to their defaults, new_batch 1, all else 0.
// Every call (also the later ones, which initialise nothing) drops the frame layer's read-ahead of
// the current port, since each entry point starts by purging what it had received.
void zm_init_contexts();
void zm_set_defaults(ZmodemOptions* options);
// The context of the calling task's port. Each entry point looks it up once and hands on the
// records its steps need.
ZmodemContext* zm_context();
ZmodemContext* zm_context_at(uint8_t index); // context number index (0-7)

// Hands a text to the call's progress callback (kind 1, value 1); an answer of 0 sets
// abort_requested. With no callback stored the text goes nowhere.
void zm_report_text(ZmCall& call, const char* text);
template <size_t N> inline void zm_report(ZmCall& call, const ZmText<N>& message) {
    zm_report_text(call, message.text);
}
void zm_note_reply(ZmCall& call, uint16_t answer); // 0 sets abort_requested
void zm_report_skipped(ZmCall& call);              // reports ZM_MSG_SKIPPED
// CR, the position, " CRC-32" when show_crc32 is set, one space.
void zm_report_position(ZmCall& call, uint32_t position);
// Appends the estimate tail for `bytes` to the NUL-terminated text (at least ZM_ESTIMATE_MAX free
// bytes after its end).
constexpr size_t ZM_ESTIMATE_MAX = 64;
void zm_append_estimate(uint32_t bytes, char* text);
void zm_report_totals(ZmCall& call); // "Total:  F files  " + estimate of B, only when F > 1

// The system lock around every DOS file call of the engine.
void zm_lock();
void zm_unlock();

// rx_timeout from the line speed: 307200 / speed tenths, at least 100 (100 at speed 0).
void zm_set_timeout(ZmCall& call);
// CRC-32 of the open file_handle from its current position to its end, read in 1024-byte pieces
// through transfer_buffer, one raw '*' on the line after each piece that held data. Returns true
// with *crc set (complemented, ready to send), or false when a read failed.
bool zm_file_crc32(ZmodemContext& z, uint32_t* crc);

// Remote commands: the default handler (runs a nested receive for a text beginning "rz").
uint16_t zm_default_command_handler(const char* text);
