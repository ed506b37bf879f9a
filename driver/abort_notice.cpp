#include "driver/abort_notice.h"

#include "driver/run.h"
#include "driver/transfer_log.h"
#include "kernel/kernel.h"
#include "platform/host/host.h"
#include "platform/host/line.h"
#include "serial/port.h"

namespace {

// Without it the board keeps the caller on line and the caller's program sends into nothing.
void tell_peer() {
    port_send_cancel();
    port_drain_tx(ABORT_DRAIN_TENTHS);
    // The board learns of the file in progress before the program ends.
    transfer_log_signal(host_signal_handled());
}

// The line of the run's port: blocks 4-7 drive the same four UARTs as 0-3.
uint8_t line_unit() {
    return static_cast<uint8_t>((run.port_number - 1) & 3);
}

} // namespace

void abort_notice_arm() {
    kernel_set_abort_notice(tell_peer);
    // A fault cannot use the port service; the host writes the sequence to the line itself.
    line_set_fault_farewell(line_unit(), port_cancel_sequence, PORT_CANCEL_LENGTH);
}

void abort_notice_disarm() {
    kernel_set_abort_notice(nullptr);
    line_set_fault_farewell(line_unit(), nullptr, 0);
}
