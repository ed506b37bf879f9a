// The 18.2 Hz clock tick on IRQ 0: one tick every 65536/1193182 s of the Clock.
#pragma once
#include <cstdint>

#include "platform/host/clock.h" // TICK_NS

// Latches IRQ 0 when a tick has come due since the last call. Returns true if one did. Ticks owed
// after a stall come one per call (up to about a second's worth; the rest are dropped), so the
// idle call delivers them in turn; while a latched tick is not yet delivered, further ones merge
// into it as in hardware.
bool tick_service();
// Nanoseconds until the next tick is due (0 if one is due now).
uint64_t tick_ns_until_next();
// The BIOS tick count, kept by the default vector-8 handler.
uint32_t tick_bios_count();
// The default vector-8 handler: counts the BIOS tick and acknowledges the controller.
void tick_bios_handler();
void tick_reset(); // restart the tick phase at the Clock's present time, BIOS count 0 (tests)

// Tests: advance the virtual clock by n ticks, letting each tick be delivered in turn (while the
// interrupt flag is set; with it clear the ticks merge into one latch).
void tick_advance_virtual(uint32_t n);
