// The ZMODEM run: the engine's options, the status screen, then the entry points over the batch.
#include "driver/zmodem_run.h"

#include "driver/batch_list.h"
#include "driver/run.h"
#include "driver/status_screen.h"
#include "driver/zmodem_progress.h"
#include "zmodem/zm_context.h"
#include "zmodem/zmodem.h"

void zmodem_run() {
    ZmodemOptions* options = zm_options();
    options->management = 7;
    options->conversion = 0;
    options->skip_if_absent = 0;
    options->block_limit = 8192;

    if (run.direction_letter == 'S') {
        draw_status_screen("Zmodem Transmit");
        int16_t result = ZM_SUCCESS;
        int16_t mode = ZM_MODE_FIRST;
        for (int i = 0; i < file_list.count && result != ZM_FAILURE; ++i) {
            result = zm_send_file(file_list.paths[i], mode, zmodem_progress);
            mode = ZM_MODE_NEXT;
        }
        // A failed file ends the batch without the closing exchange.
        if (result != ZM_FAILURE) zm_send_file("", ZM_MODE_END, zmodem_progress);
    } else {
        draw_status_screen("Zmodem Receive");
        while (zm_receive("", zmodem_progress) != ZM_FAILURE) {
        }
    }
}
