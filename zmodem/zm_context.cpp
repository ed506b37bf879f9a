// The eight engine contexts, their options, and the progress texts.
#include "zmodem/zm_context.h"

#include <cstring>

#include "checks/batch_counters.h"
#include "checks/number_text.h"
#include "kernel/kernel.h"
#include "serial/port.h"
#include "zmodem/zm_frame.h"

namespace {

// Indexed by port number through a mask, which acts as a modulo only while ZM_CONTEXTS stays a
// power of two.
ZmodemContext contexts[ZM_CONTEXTS];
bool contexts_ready = false;

// Appends text at *end and moves *end past it.
void append(char** end, const char* text) {
    // No bound is checked here, so the caller's buffer must have room for the text and its NUL.
    size_t n = std::strlen(text);
    std::memcpy(*end, text, n);
    *end += n;
    **end = 0;
}

void append_number(char** end, uint32_t value) {
    size_t length = 0;
    *end = number_to_text(value, 10, *end, &length);
    **end = 0;
}

} // namespace

void zm_set_defaults(ZmodemOptions* options) {
    options->command_handler = zm_default_command_handler;
    options->conversion = 0;
    options->receive_offset = 0;
    options->management = 0;
    options->skip_if_absent = 0;
    options->want_crc32 = 1;
    options->frame_limit = 0;
    options->block_limit = 0;
    options->tx_window = 0;
    options->escape_controls = 0;
}

void zm_init_contexts() {
    if (!contexts_ready) {
        contexts_ready = true;
        for (ZmodemContext& z : contexts) {
            // The clearing wipes the options too, so the defaults must be set after it.
            std::memset(&z, 0, sizeof z);
            zm_set_defaults(&z.options);
            z.receive.empty_prefix = 0;
            z.receive.new_batch = 1;
        }
    }
    ZmFrame& frame = zm_context()->frame;
    frame.rx_ahead_pos = 0;
    frame.rx_ahead_len = 0;
}

ZmodemContext* zm_context() {
    return &contexts[port_number() & (ZM_CONTEXTS - 1)];
}

ZmodemContext* zm_context_at(uint8_t index) {
    return &contexts[index & (ZM_CONTEXTS - 1)];
}

ZmodemOptions* zm_options() {
    // Must come first: a first initialisation after the caller has changed its options would wipe
    // them. The defaults are restored on each call, so settings have to be made again after it.
    zm_init_contexts();
    ZmodemOptions* options = &zm_context()->options;
    zm_set_defaults(options);
    return options;
}

void zm_note_reply(ZmCall& call, uint16_t answer) {
    // The flag is only set here and not cleared, so a later nonzero answer does not undo an abort.
    if (answer == 0) call.abort_requested = 1;
}

void zm_report_text(ZmCall& call, const char* text) {
    if (call.progress != nullptr) zm_note_reply(call, call.progress(1, text, 1));
}

void zm_report_skipped(ZmCall& call) {
    zm_report(call, ZM_MSG_SKIPPED);
}

void zm_report_position(ZmCall& call, uint32_t position) {
    // The longest text takes 20 bytes: CR, ten digits, " CRC-32", a space and the NUL.
    char text[24] = "\r";
    char* end = text + 1;
    append_number(&end, position);
    if (call.show_crc32) append(&end, " CRC-32");
    append(&end, " ");
    zm_report_text(call, text);
}

void zm_append_estimate(uint32_t bytes, char* text) {
    char* end = text + std::strlen(text);
    if (bytes == 0) {
        append(&end, "\r\n");
        return;
    }
    uint32_t speed = port_baud();
    // port_baud() reads 0 at 115200 bit/s.
    if (speed == 0) speed = 115200;
    uint32_t per_second = speed / 10;
    if (per_second == 0) // speeds below 10 bit/s: never divide by zero
        per_second = 1;
    uint32_t seconds = bytes / per_second;
    // At least 3 seconds of data time, plus 3 more. For 100000 bytes at 9600 bit/s, 960 bytes a
    // second give 104, so 107 seconds.
    seconds = (seconds < 3 ? 3 : seconds) + 3;
    append_number(&end, bytes);
    append(&end, " bytes  estimated ");
    // Dividing by 54 instead of 60 lengthens the estimate by a ninth: 107 seconds print as 1.9
    // minutes.
    append_number(&end, seconds / 54);
    append(&end, ".");
    append_number(&end, ((seconds % 54) * 10) / 54);
    append(&end, " minutes\r\n\r\n");
}

void zm_report_totals(ZmCall& call) {
    uint8_t port = port_number();
    uint16_t files = batch_files_left(port);
    if (files <= 1) return;
    char text[64 + ZM_ESTIMATE_MAX] = "Total:  ";
    char* end = text + std::strlen(text);
    append_number(&end, files);
    append(&end, " files  ");
    // The estimate finds its place by the NUL that append left, not through end.
    zm_append_estimate(batch_bytes_left(port), text);
    zm_report_text(call, text);
}

void zm_lock() {
    sys_lock();
}

void zm_unlock() {
    sys_unlock();
}

void zm_set_timeout(ZmCall& call) {
    uint32_t speed = port_baud();
    // The 100-tenth floor takes over above 3072 bit/s: 2400 gives 128 tenths, 9600 would give only
    // 32.
    uint32_t tenths = speed == 0 ? 100 : 307200 / speed;
    if (tenths < 100) tenths = 100;
    // Without the cap, 4 bit/s would give 76800, which the 16-bit field would cut to 11264.
    if (tenths > 0xFFFF) // speeds below 5 bit/s
        tenths = 0xFFFF;
    call.rx_timeout = static_cast<uint16_t>(tenths);
}
