// Monotonic host time, or a hand-driven virtual clock.
#include "platform/host/clock.h"

#include <time.h>

namespace {
bool virtual_on = false;
uint64_t virtual_ns = 0;
} // namespace

uint64_t clock_now_ns() {
    if (virtual_on) return virtual_ns;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so a 32-bit time_t cannot overflow: 5 s and 20 ns give
    // 5000000020.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void clock_use_virtual(bool on) {
    virtual_on = on;
    // Even when already virtual, so a repeated call moves time backwards.
    virtual_ns = 0;
}

bool clock_is_virtual() {
    return virtual_on;
}

void clock_advance_ns(uint64_t ns) {
    // On host time the advance is dropped, not saved.
    if (virtual_on) virtual_ns += ns;
}
