// The idle call: service, deliver, and only then sleep until a descriptor or the tick wakes us.
#include "platform/machine/idle.h"

#include "platform/host/clock.h"
#include "platform/host/host.h"
#include "platform/host/host_wait.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pic.h"
#include "platform/machine/tick.h"

namespace {

constexpr int MAX_DEVICES = 16;
constexpr int MAX_FDS = HOST_WAIT_MAX;
constexpr int MAX_TICKS_PER_CALL = 32;

IdleDevice devices[MAX_DEVICES];
int device_count = 0;
bool virtual_advance = true;

bool service_devices() {
    bool moved = false;
    // By index on the live table: a service may unregister a device (its own or another).
    for (int i = 0; i < device_count; ++i)
        if (devices[i].service != nullptr && devices[i].service(devices[i].ctx)) moved = true;
    return moved;
}

bool service_tick() {
    bool any = false;
    for (int n = 0; n < MAX_TICKS_PER_CALL && tick_service(); ++n) {
        any = true;
        cpu_deliver();
    }
    return any;
}

bool service_all() {
    bool moved = service_devices();
    if (service_tick()) moved = true;
    host_run_pending_signals();
    cpu_deliver();
    return moved;
}

// Where each device's entries stand in the last poll set.
int first_entry[MAX_DEVICES];
int entry_count[MAX_DEVICES];

int gather(HostWaitEntry* fds) {
    int n = 0;
    int fd_buf[MAX_FDS];
    short ev_buf[MAX_FDS];
    // One entry stays free for the signal wake-up.
    constexpr int LIMIT = MAX_FDS - 1;
    for (int i = 0; i < MAX_DEVICES; ++i)
        entry_count[i] = 0;
    for (int i = 0; i < device_count && n < LIMIT; ++i) {
        if (devices[i].poll_fds == nullptr) continue;
        int got = devices[i].poll_fds(devices[i].ctx, fd_buf, ev_buf, LIMIT - n);
        first_entry[i] = n;
        entry_count[i] = got < LIMIT - n ? got : LIMIT - n;
        for (int k = 0; k < got && n < LIMIT; ++k) {
            fds[n].fd = fd_buf[k];
            fds[n].events = ev_buf[k];
            fds[n].revents = 0;
            ++n;
        }
    }
    return n;
}

// Until the next tick, or sooner when a device wants a service by then.
uint64_t sleep_ns() {
    uint64_t ns = tick_ns_until_next();
    uint64_t now = clock_now_ns();
    for (int i = 0; i < device_count; ++i) {
        if (devices[i].wake_at == nullptr) continue;
        uint64_t at = devices[i].wake_at(devices[i].ctx);
        if (at == 0) continue;
        uint64_t in = at > now ? at - now : 0;
        if (in < ns) ns = in;
    }
    return ns;
}

// Tells each device what the poll found on its entries.
void report_polled(const HostWaitEntry* fds, int n) {
    int fd_buf[MAX_FDS];
    short rev_buf[MAX_FDS];
    for (int i = 0; i < device_count; ++i) {
        if (devices[i].polled == nullptr || entry_count[i] == 0) continue;
        int first = first_entry[i];
        int count = entry_count[i];
        if (first + count > n) continue;
        for (int k = 0; k < count; ++k) {
            fd_buf[k] = fds[first + k].fd;
            rev_buf[k] = fds[first + k].revents;
        }
        devices[i].polled(devices[i].ctx, fd_buf, rev_buf, count);
    }
}

} // namespace

void platform_service() {
    service_all();
}

void platform_idle() {
    if (service_all()) return;
    if (cpu_interrupts_enabled() && pic_pending() >= 0) return;
    HostWaitEntry fds[MAX_FDS];
    int n = gather(fds);
    if (clock_is_virtual()) {
        bool ready = host_wait_look(fds, n);
        if (ready) report_polled(fds, n);
        // Virtual time passes only while the program has nothing else to do.
        if (!ready && virtual_advance) clock_advance_ns(tick_ns_until_next());
    } else if (host_wait(fds, n, sleep_ns())) {
        report_polled(fds, n);
    }
    service_all();
}

void idle_register(const IdleDevice& device) {
    for (int i = 0; i < device_count; ++i) {
        if (devices[i].ctx == device.ctx) {
            devices[i] = device;
            return;
        }
    }
    if (device_count < MAX_DEVICES) devices[device_count++] = device;
}

void idle_unregister(void* ctx) {
    for (int i = 0; i < device_count; ++i) {
        if (devices[i].ctx != ctx) continue;
        for (int k = i + 1; k < device_count; ++k)
            devices[k - 1] = devices[k];
        --device_count;
        return;
    }
}

void idle_virtual_advance(bool on) {
    virtual_advance = on;
}
