// Sixteen countdown timers run by the clock tick, in ticks of 1/18.2 s, set in tenths.
#include "kernel/timer.h"

#include <cstdint>

#include "kernel/kernel.h"
#include "kernel/kernel_state.h"
#include "platform/machine/cpu.h"

namespace {

constexpr int TIMER_COUNT = 16;
constexpr uint8_t MODE_FREE = 0;
constexpr uint8_t MODE_POLLED = 1;
constexpr uint8_t MODE_CALLBACK = 2;
constexpr uint16_t MAX_TENTHS = 36000; // one hour

volatile uint16_t tick_count = 0;
volatile uint8_t mode[TIMER_COUNT];
volatile uint16_t countdown[TIMER_COUNT];
TimerCallback callback[TIMER_COUNT];

// A slot index for a handle into the countdown array on a word boundary, or -1.
int slot_of(TimerHandle handle) {
    uintptr_t offset = reinterpret_cast<uintptr_t>(handle) - reinterpret_cast<uintptr_t>(countdown);
    if (offset % sizeof(uint16_t) != 0) return -1;
    uintptr_t index = offset / sizeof(uint16_t);
    return index < TIMER_COUNT ? static_cast<int>(index) : -1;
}

} // namespace

uint16_t kernel_tick_count() {
    return tick_count;
}

TimerHandle timer_alloc() {
    kernel_start();
    uint8_t was = switch_enabled;
    switch_enabled = 0;
    TimerHandle found = nullptr;
    for (int i = 0; i < TIMER_COUNT; ++i) {
        if (mode[i] == MODE_FREE) {
            mode[i] = MODE_POLLED;
            found = &countdown[i];
            break;
        }
    }
    switch_enabled = was;
    return found;
}

void timer_free(TimerHandle handle) {
    int i = slot_of(handle);
    if (i < 0) return;
    // Countdown first, so no callback can fire for a slot on its way out.
    countdown[i] = 0;
    mode[i] = MODE_FREE;
}

void timer_set(TimerHandle handle, uint16_t tenths) {
    int i = slot_of(handle);
    if (i < 0) return;
    uint32_t t = tenths > MAX_TENTHS ? MAX_TENTHS : tenths;
    countdown[i] = static_cast<uint16_t>((t * 182u + 50u) / 100u);
}

int timer_expired(TimerHandle handle) {
    return *handle == 0 ? 1 : 0;
}

uint16_t timer_remaining(TimerHandle handle) {
    uint32_t ticks = *handle;
    return static_cast<uint16_t>((ticks * 100u + 91u) / 182u);
}

void timer_on_expiry(TimerHandle handle, TimerCallback cb) {
    int i = slot_of(handle);
    if (i < 0 || mode[i] == MODE_FREE) return;
    CpuFlags saved = cpu_save_disable();
    mode[i] = MODE_CALLBACK;
    callback[i] = cb;
    cpu_restore(saved);
}

void delay_ticks() {
    kernel_start();
    uint16_t start = tick_count;
    while (static_cast<uint16_t>(tick_count - start) < 2)
        task_yield();
}

void timer_tick() {
    // Interrupts on at once: the controller still has this level in service, so only a higher
    // level could come in, and there is none above the tick.
    cpu_enable();
    tick_count = static_cast<uint16_t>(tick_count + 1);
    for (int i = 0; i < TIMER_COUNT; ++i) {
        if (countdown[i] == 0) continue;
        countdown[i] = static_cast<uint16_t>(countdown[i] - 1);
        if (countdown[i] == 0 && mode[i] == MODE_CALLBACK && callback[i] != nullptr) callback[i]();
    }
    // Chain to the handler that was there before, as an interrupt would; it acknowledges the
    // controller. Returning from here is the plain exit: there is never a second task.
    cpu_disable();
    KernelTickHandler previous = kernel_previous_tick();
    if (previous != nullptr) previous();
}
