// The task model with its one task: yield gives the machine its idle call and returns.
#include "kernel/kernel.h"
#include "kernel/kernel_state.h"
#include "platform/machine/idle.h"

void task_yield() {
    kernel_start();
    // Fewer than two runnable tasks: nothing to switch to. The idle call delivers what is due.
    platform_idle();
}

void sched_lock() {
    kernel_start();
    switch_enabled = 0;
}

void sched_unlock() {
    switch_enabled = 1;
}
