// The ZMODEM run: the engine's options, the status screen, then the entry points over the batch.
#include "driver/zmodem_run.h"

#include <cstdio>

#include "driver/abort_notice.h"
#include "driver/batch_list.h"
#include "driver/run.h"
#include "driver/status_schedule.h"
#include "driver/status_screen.h"
#include "driver/transfer_log.h"
#include "driver/zmodem_progress.h"
#include "zmodem/zm_context.h"
#include "zmodem/zmodem.h"

namespace {

// The eighth log column of a received file: what it did to a local file of its name.
void note_local_use(const ZmReceiver& r) {
    char text[32];
    switch (r.local_use) {
    case ZM_LOCAL_REPLACED:
        transfer_log_note("replaced");
        break;
    case ZM_LOCAL_APPENDED:
        std::snprintf(text, sizeof text, "appended at %lu", static_cast<unsigned long>(r.local_at));
        transfer_log_note(text);
        break;
    case ZM_LOCAL_RESUMED:
        std::snprintf(text, sizeof text, "resumed at %lu", static_cast<unsigned long>(r.local_at));
        transfer_log_note(text);
        break;
    default:
        break;
    }
}

// The protect option keeps every file that is there (the remains of a broken reception are
// finished whatever the option); otherwise a newer offer replaces the local file.
uint8_t management_option() {
    return protect_existing() ? 6 : 7;
}

} // namespace

void zmodem_run() {
    ZmodemOptions* options = zm_options();
    options->management = management_option();
    options->conversion = 0;
    options->skip_if_absent = 0;
    options->block_limit = 8192;
    transfer_log_start();
    abort_notice_arm();
    operator_stop_arm();

    bool failed = false;
    status_schedule_reset();
    if (run.direction_letter == 'S') {
        draw_status_screen("Zmodem Transmit");
        int16_t result = ZM_SUCCESS;
        int16_t mode = ZM_MODE_FIRST;
        for (int i = 0; i < file_list.count && result != ZM_FAILURE; ++i) {
            transfer_log_begin(file_list.paths[i]);
            result = zm_send_file(file_list.paths[i], mode, zmodem_progress);
            transfer_log_end(result != ZM_FAILURE ? FILE_OK : FILE_FAILED);
            mode = ZM_MODE_NEXT;
        }
        // A failed file ends the batch without the closing exchange.
        if (result != ZM_FAILURE) zm_send_file("", ZM_MODE_END, zmodem_progress);
    } else {
        draw_status_screen("Zmodem Receive");
        zmodem_receiver = &zm_context()->receive;
        for (;;) {
            zmodem_batch_done = false;
            int16_t result = zm_receive("", zmodem_progress);
            note_local_use(*zmodem_receiver);
            transfer_log_end(result != ZM_FAILURE ? FILE_OK : FILE_FAILED);
            if (result != ZM_FAILURE) continue;
            // The call also answers 0 when the sender ended the batch; only that end is not a
            // failure of the run.
            if (!zmodem_batch_done) failed = true;
            break;
        }
    }
    zmodem_receiver = nullptr;
    status_values_now();
    abort_notice_disarm();
    // A board credits by the exit code: a file that did not arrive must not read as success.
    if ((failed || transfer_log_any_failed()) && exit_code == 0) exit_code = 1;
}
