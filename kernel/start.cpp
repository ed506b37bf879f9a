// The kernel's one-time start-up, its exit hook and the abort path.
#include "kernel/kernel.h"
#include "kernel/kernel_state.h"
#include "kernel/timer.h"
#include "platform/dos/dos.h"
#include "platform/host/host.h"
#include "platform/machine/cpu.h"

namespace {

constexpr uint8_t TICK_VECTOR = 8;
constexpr int EXIT_ABORT = 3;

bool started = false;
bool hook_done = false;
InterruptHandler saved_tick = nullptr;
void (*port_teardown)() = nullptr;
void (*abort_notice)() = nullptr;

void no_exit_routine() {}

TaskRecord main_task = {nullptr, &main_task, 0, no_exit_routine};

// The signals that lead to the abort path; TERM and HUP are how a board program ends its child.
constexpr HostSignal abort_signals[] = {HOST_SIGINT,  HOST_SIGILL,  HOST_SIGFPE, HOST_SIGSEGV,
                                        HOST_SIGABRT, HOST_SIGTERM, HOST_SIGHUP};

} // namespace

TaskRecord* current_task = &main_task;
volatile uint8_t switch_enabled = 1;
bool kernel_exiting = false;

void kernel_start() {
    if (started) return;
    started = true;
    for (HostSignal s : abort_signals)
        host_signal(s, kernel_abort);
    saved_tick = dos_get_vector(TICK_VECTOR);
    dos_set_vector(TICK_VECTOR, timer_tick);
    host_atexit(kernel_exit_hook);
}

KernelTickHandler kernel_previous_tick() {
    return saved_tick;
}

void kernel_set_port_teardown(void (*fn)()) {
    port_teardown = fn;
}

void kernel_exit_hook() {
    if (hook_done) return;
    hook_done = true;
    // The program may be ending from inside code that holds the system lock: take it over
    // without waiting, so the teardown's own lock calls pass straight through.
    kernel_exiting = true;
    sys_lock_mark_held();
    if (port_teardown != nullptr) port_teardown();
    switch_enabled = 0;
    if (started) dos_set_vector(TICK_VECTOR, saved_tick);
}

void kernel_set_abort_notice(void (*fn)()) {
    abort_notice = fn;
}

void kernel_abort() {
    void (*notice)() = abort_notice;
    abort_notice = nullptr; // once, even if it ends up here again
    if (notice != nullptr && !hook_done) notice();
    kernel_exit_hook();
    host_exit(EXIT_ABORT);
}
