// The operator's abort keys, polled at the end of every progress report and, once armed, in
// every wait of the engines and the list file's retries (through the kernel's stop poll).
#include "driver/run.h"
#include "driver/status_screen.h"
#include "kernel/kernel.h"
#include "platform/dos/bios.h"

namespace {

bool armed = false;

// One key read: 0 (stop) for Ctrl-C, Ctrl-X or Esc, with exit_code 1; any other key is thrown
// away.
uint16_t read_abort_key() {
    if (!bios_key_waiting()) return 1;
    uint8_t character = static_cast<uint8_t>(bios_read_key() & 0xFF);
    if (character == 0x03 || character == 0x18 || character == 0x1B) {
        exit_code = 1;
        return 0;
    }
    return 1;
}

uint8_t stop_poll() {
    return read_abort_key() == 0 ? 1 : 0;
}

} // namespace

void operator_stop_arm() {
    if (armed) return;
    armed = true;
    kernel_set_stop_poll(stop_poll);
}

void operator_stop_disarm() {
    armed = false;
    kernel_set_stop_poll(nullptr);
}

uint16_t poll_abort_key() {
    if (!armed) return read_abort_key();
    // The kernel reads the keys now, for the waits too; a stop once seen stands for the run.
    if (kernel_stop_requested(true)) {
        exit_code = 1;
        return 0;
    }
    return 1;
}
