// The emulated CPU's interrupt flag. There is one CPU: the program's own thread.
// A pending interrupt is delivered only while the flag is set: when it goes from clear to set
// (cpu_enable, or cpu_restore with a saved set flag) and in platform_idle.
#pragma once
#include <cstdint>

using CpuFlags = uint16_t; // bit 9 (0200h) is the interrupt flag, as in the x86 flags word

constexpr CpuFlags CPU_IF = 0x0200;

CpuFlags cpu_flags();             // pushf
void cpu_disable();               // cli
void cpu_enable();                // sti: delivers what is pending
CpuFlags cpu_save_disable();      // pushf; cli
void cpu_restore(CpuFlags saved); // popf: delivers when the saved flag was set
bool cpu_interrupts_enabled();

// Delivers pending interrupts while the flag is set; called by the delivery points.
void cpu_deliver();
// popf without a delivery: the IRET at the end of a handler, inside the delivery loop.
void cpu_restore_quiet(CpuFlags saved);
