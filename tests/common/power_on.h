// The emulated PC as at power-on, for a test's set-up: interrupts held off while the interrupt
// controller and the vector table are reset, the virtual clock on with idle calls moving it, the
// tick count at 0.
#pragma once
#include "platform/host/clock.h"
#include "platform/machine/cpu.h"
#include "platform/machine/idle.h"
#include "platform/machine/pic.h"
#include "platform/machine/tick.h"
#include "platform/machine/vectors.h"

// With `start_kernel` (task_yield: the kernel starts in its first call, once per process) the
// vector table keeps the tick vector the kernel set there, and the tick count is put back to 0
// after the start.
inline void power_on(void (*start_kernel)() = nullptr) {
    cpu_disable();
    pic_reset();
    if (!start_kernel) vectors_reset();
    clock_use_virtual(true);
    idle_virtual_advance(true);
    tick_reset();
    cpu_enable();
    if (start_kernel) {
        start_kernel();
        tick_reset();
    }
}
