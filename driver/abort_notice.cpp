#include "driver/abort_notice.h"

#include "kernel/kernel.h"
#include "serial/port.h"

namespace {

// Without it the board keeps the caller on line and the caller's program sends into nothing.
void tell_peer() {
    port_send_cancel();
    port_drain_tx(ABORT_DRAIN_TENTHS);
}

} // namespace

void abort_notice_arm() {
    kernel_set_abort_notice(tell_peer);
}

void abort_notice_disarm() {
    kernel_set_abort_notice(nullptr);
}
