// Kernel-private state shared between its files.
#pragma once
#include <cstdint>

// The one-time start-up: signals, the tick vector, the exit hook. Cheap after the first call.
void kernel_start();

// Clock ticks counted since start-up, wrapping at 16 bits.
uint16_t kernel_tick_count();

// 0 forbids task switching from the tick.
extern volatile uint8_t switch_enabled;

// Set by the exit hook: from then on it holds the system lock, so sys_lock returns at once.
extern bool kernel_exiting;

// What vector 8 held before timer_tick was installed (null before the start-up).
using KernelTickHandler = void (*)();
KernelTickHandler kernel_previous_tick();
