// The operator's stop as every wait sees it.
#include "kernel/kernel.h"
#include "kernel/kernel_state.h"

namespace {

uint8_t (*stop_poll)() = nullptr;
bool stop_seen = false;
bool polled = false;
uint16_t polled_at = 0;

} // namespace

void kernel_set_stop_poll(uint8_t (*poll)()) {
    stop_poll = poll;
    stop_seen = false;
    polled = false;
}

int kernel_stop_requested(bool now) {
    // A seen stop stays latched: the poll is not called again until kernel_set_stop_poll clears
    // the flag.
    if (stop_seen) return 1;
    if (stop_poll == nullptr) return 0;
    uint16_t tick = kernel_tick_count();
    // Without `now` the poll runs at most once per tick; `polled` stops a first call at tick 0
    // from matching the initial polled_at.
    if (!now && polled && tick == polled_at) return 0;
    polled = true;
    polled_at = tick;
    if (stop_poll() != 0) stop_seen = true;
    return stop_seen ? 1 : 0;
}
