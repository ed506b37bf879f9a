// The operator's abort keys, polled at the end of every progress report.
#include "driver/run.h"
#include "driver/status_screen.h"
#include "platform/bios.h"

uint16_t poll_abort_key() {
    if (!bios_key_waiting()) return 1;
    uint8_t character = static_cast<uint8_t>(bios_read_key() & 0xFF);
    if (character == 0x03 || character == 0x18 || character == 0x1B) {
        exit_code = 1;
        return 0;
    }
    return 1; // any other key is thrown away
}
