// Sixteen software countdown timers driven by the clock tick. Times are in tenths of a second.
#pragma once
#include <cstdint>

using TimerHandle = volatile uint16_t*; // one slot's countdown word; nullptr is no timer
using TimerCallback = void (*)();

TimerHandle timer_alloc();
void timer_free(TimerHandle handle);
void timer_set(TimerHandle handle, uint16_t tenths);
int timer_expired(TimerHandle handle);
uint16_t timer_remaining(TimerHandle handle);
void timer_on_expiry(TimerHandle handle, TimerCallback callback);
void delay_ticks();

// The vector-8 handler the kernel installs.
void timer_tick();
