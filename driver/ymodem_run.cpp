// The YMODEM-G run: the options preset at start-up, the run over the batch, and the progress
// callback that turns the engine's reports into status-screen updates.
#include "driver/ymodem_run.h"

#include <cstdint>
#include <cstring>

#include "driver/abort_notice.h"
#include "driver/batch_list.h"
#include "driver/run.h"
#include "driver/status_schedule.h"
#include "driver/status_screen.h"
#include "driver/transfer_log.h"
#include "ymodem/ymodem.h"

namespace {

YmodemOptions* options = nullptr; // from the preset to the run

// Sizes are shown as blocks of 1024 bytes; the screen counts to 4 GiB - 1.
uint32_t blocks_to_bytes(uint32_t blocks) {
    uint64_t bytes = uint64_t{blocks} * 1024;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// What fits on the name row with its twelve trailing blanks, up to the main window's edge.
constexpr size_t SHOWN_NAME_MAX = STATUS_MAIN_RIGHT - STATUS_VALUE_COLUMN + 1 - 12;

uint16_t ymodem_progress(uint16_t kind, const char* text, uint32_t value) {
    // Block reports come with every block and wait for the next clock tick; the rest change rows,
    // so the values beside them are brought up to date first.
    if (kind == YM_EV_ACCEPT) {
        if (text[0] == '\0') {
            status_note_position(blocks_to_bytes(value), RATE_YMODEM, false);
            transfer_log_bytes(value > 1 ? (value - 1) * 1024u : 0);
        } else {
            status_values_if_due();
        }
        return poll_abort_key();
    }
    // A block handed to the line: the one before it has gone, as the receiver counts them.
    if (kind == YM_EV_BLOCK_SENT) transfer_log_bytes(value > 1 ? (value - 1) * 1024u : 0);
    if (kind == YM_EV_SEND_FILE || kind == YM_EV_RECV_FILE || kind == YM_EV_RESULT ||
        (kind == YM_EV_NOTICE && value == YM_NOTE_BATCH_END))
        status_values_now();
    else
        status_values_if_due();
    switch (kind) {
    case YM_EV_SEND_FILE:
    case YM_EV_RECV_FILE: {
        char name[SHOWN_NAME_MAX + 1];
        size_t n = 0;
        for (; n < SHOWN_NAME_MAX && text[n] != '\0'; n++) {
            char c = text[n];
            name[n] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        name[n] = '\0';
        // A sent file is logged under the name it was asked for (ymodem_run); a received one
        // under the path it was created at.
        if (kind == YM_EV_RECV_FILE) {
            transfer_log_begin(text);
            if (ym_replaced_file()) transfer_log_note("replaced");
        }
        transfer_log_bytes(0);
        show_new_file(name, PANEL_PLAIN);
        show_file_size(blocks_to_bytes(value));
        break;
    }
    case YM_EV_NOTICE:
        if (value == YM_NOTE_BATCH_END) show_status_text("Ending Transfer Session...");
        break;
    case YM_EV_RESULT:
        // Completion is told by its text: the lost-carrier code has the same value.
        if (ym_is_completion(kind, text, value)) {
            show_status_text("Transfer Complete!");
            transfer_log_end(FILE_OK);
            break;
        }
        if (ym_kept_existing()) {
            // The file that is there stays, and the board's log says so.
            show_error_text("File exists");
            transfer_log_begin(text);
            transfer_log_skipped("exists");
            transfer_log_end(FILE_SKIPPED);
        } else {
            show_error_text(text);
            transfer_log_reason(text);
            transfer_log_end(FILE_FAILED);
        }
        exit_code = 1;
        return 0;
    default:
        break;
    }
    return poll_abort_key();
}

} // namespace

void ymodem_preset() {
    options = ym_options();
    if (options != nullptr) *options = ym_presets[YM_PRESET_XMODEM];
}

void ymodem_run() {
    // Without a record the engine's entry points take their error exit with a clear text.
    if (options != nullptr) *options = ym_presets[YM_PRESET_YMODEM_G];
    ym_set_keep_existing(protect_existing());
    transfer_log_start();
    abort_notice_arm();
    operator_stop_arm();
    status_schedule_reset();
    if (run.direction_letter == 'S') {
        draw_status_screen("Ymodem-G Transmit");
        uint16_t result = 1;
        for (int16_t i = 0; i < file_list.count && result != 0; i++) {
            transfer_log_begin(file_list.paths[i]);
            result = ym_send_file(file_list.paths[i], ymodem_progress);
            transfer_log_end(result != 0 ? FILE_OK : FILE_FAILED);
        }
        if (result != 0) ym_send_file("", ymodem_progress);
    } else {
        draw_status_screen("Ymodem-G Receive");
        while (ym_receive("", ymodem_progress) != 0) {
        }
    }
    status_values_now();
    abort_notice_disarm();
}
