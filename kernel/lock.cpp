// The system lock and one-byte flags: 1 free or signalled, 0 held or consumed.
#include "kernel/kernel.h"
#include "kernel/kernel_state.h"

namespace {
volatile uint8_t system_lock = 1;

uint8_t exchange_zero(volatile uint8_t* flag) {
    return __atomic_exchange_n(flag, 0, __ATOMIC_SEQ_CST);
}
} // namespace

void flag_wait(volatile uint8_t* flag) {
    while (exchange_zero(flag) == 0)
        task_yield();
}

uint8_t flag_take(volatile uint8_t* flag) {
    return exchange_zero(flag);
}

void flag_set(volatile uint8_t* flag) {
    __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
}

void sys_lock() {
    // Once the exit hook runs it owns the lock; whoever held it before will never let go.
    if (kernel_exiting) {
        system_lock = 0;
        return;
    }
    flag_wait(&system_lock);
}

void sys_unlock() {
    flag_set(&system_lock);
}

void sys_lock_mark_held() {
    system_lock = 0;
}

int sys_lock_is_free() {
    return system_lock;
}
