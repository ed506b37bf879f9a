// The idle call task_yield makes: services the host (lines, tick) without blocking, delivers
// pending interrupts and noted signals, and only when nothing moved and nothing is pending has
// the host wait (host_wait.h) until a line descriptor is ready or the next tick is due, then
// services again.
#pragma once
#include <cstdint>

void platform_idle();
// The same without ever sleeping: service the devices and deliver.
void platform_service();

// Devices with host descriptors register here so the idle call can service and poll them.
struct IdleDevice {
    // Moves bytes without blocking; returns true if anything moved or changed.
    bool (*service)(void* ctx);
    // Fills up to max poll entries (fd, events) it waits on; returns how many.
    int (*poll_fds)(void* ctx, int* fds, short* events, int max);
    void* ctx;
    // When (clock time) the device next wants a service without any descriptor waking it; 0:
    // nothing before the tick.
    uint64_t (*wake_at)(void* ctx) = nullptr;
    // After the idle call's poll: what came back for the entries poll_fds gave, in their order.
    void (*polled)(void* ctx, const int* fds, const short* revents, int n) = nullptr;
};
// Up to 16 devices; registering a ctx again replaces its entry.
void idle_register(const IdleDevice& device);
void idle_unregister(void* ctx);

// Under the virtual clock the idle call never sleeps: when nothing moved and no descriptor is
// ready it advances the virtual clock to the next tick (on by default), so a wait on a timer
// finishes in virtual time. Off, virtual time moves only by the test's own hand.
void idle_virtual_advance(bool on);
