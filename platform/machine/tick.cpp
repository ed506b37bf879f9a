// The timer chip's channel 0 as seen by the program: IRQ 0 every TICK_NS of the Clock.
#include "platform/machine/tick.h"

#include "platform/host/clock.h"
#include "platform/machine/cpu.h"
#include "platform/machine/io.h"
#include "platform/machine/pic.h"

namespace {

// Ticks owed after a stall are delivered one latch at a time; beyond this many the excess is
// dropped, so a stopped process does not wake up to a burst that expires every timer at once.
constexpr uint64_t MAX_CATCH_UP = 18;

bool started = false;
uint64_t next_due = 0;
uint32_t bios_count = 0;

void start_if_needed(uint64_t now) {
    // A clock that went backwards (a switch to the virtual clock) restarts the phase too.
    if (!started || now + TICK_NS < next_due) {
        started = true;
        next_due = now + TICK_NS;
    }
}

} // namespace

bool tick_service() {
    uint64_t now = clock_now_ns();
    start_if_needed(now);
    if (now < next_due) return false;
    pic_pulse(0);
    if (now - next_due >= MAX_CATCH_UP * TICK_NS)
        next_due = now + TICK_NS;
    else
        next_due += TICK_NS;
    return true;
}

uint64_t tick_ns_until_next() {
    uint64_t now = clock_now_ns();
    start_if_needed(now);
    return now < next_due ? next_due - now : 0;
}

uint32_t tick_bios_count() {
    return bios_count;
}

void tick_bios_handler() {
    ++bios_count;
    io_out(0x20, 0x20);
}

void tick_reset() {
    started = true;
    next_due = clock_now_ns() + TICK_NS;
    bios_count = 0;
}

void tick_advance_virtual(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        clock_advance_ns(tick_ns_until_next());
        tick_service();
        cpu_deliver();
    }
}
