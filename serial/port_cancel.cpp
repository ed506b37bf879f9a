// The cancel sequence and a bounded wait for it to leave: how the peer learns that this side
// stops, whether an engine gives up or the program is told to end.
#include "kernel/kernel.h"
#include "kernel/timer.h"
#include "platform/machine/io.h"
#include "serial/port.h"
#include "serial/port_block.h"

namespace {

constexpr uint8_t CAN = 0x18;
constexpr uint8_t BS = 0x08;

} // namespace

// Ten CAN, then as many backspaces to rub them out of a terminal that shows them.
const uint8_t port_cancel_sequence[PORT_CANCEL_LENGTH] = {
    CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, CAN, BS, BS, BS, BS, BS, BS, BS, BS, BS, BS};

void port_purge_for_cancel() {
    port_purge_tx();
    if (!kernel_stop_requested()) return;
    PortBlock* b = port_current_locked();
    io_out(b->iir_port, PORT_FCR_ON | UART_FCR_CLEAR_XMIT);
    port_give_lock();
}

void port_send_cancel() {
    port_purge_for_cancel();
    port_put_bytes(port_cancel_sequence, PORT_CANCEL_LENGTH);
}

int port_drain_tx(uint16_t tenths) {
    TimerHandle timer = timer_alloc();
    if (timer != nullptr) timer_set(timer, tenths);
    int drained = 0;
    for (;;) {
        // A hold by the peer's XOFF must not keep the last bytes of the run in the ring.
        port_release_xoff();
        if (!port_carrier()) break;
        if (port_tx_empty()) {
            PortBlock* b = port_current_locked();
            bool shifted = (io_in(b->lsr_port) & UART_LSR_TEMT) != 0;
            port_give_lock();
            if (shifted) {
                drained = 1;
                break;
            }
        }
        if (timer == nullptr || timer_expired(timer)) break;
        task_yield();
    }
    if (timer != nullptr) timer_free(timer);
    return drained;
}
