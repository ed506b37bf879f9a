// Tasks, locks, flags, memory, the one-time start-up, the exit hook and the abort path.
#pragma once
#include <cstdint>

struct TaskRecord {
    void* saved_stack;
    TaskRecord* next;
    uint8_t state; // 0 runnable, FFh suspended
    void (*exit_routine)();
};

extern TaskRecord* current_task;

void task_yield();
void sys_lock();
void sys_unlock();
void flag_wait(volatile uint8_t* flag);
uint8_t flag_take(volatile uint8_t* flag);
void flag_set(volatile uint8_t* flag);
void sched_lock();
void sched_unlock();
void* mem_alloc(uint16_t size);
void mem_free(void* block);
void kernel_exit_hook();
[[noreturn]] void kernel_abort();

// The port service hands the exit hook its port_uninstall_all here, so the kernel does not
// depend on the serial library.
void kernel_set_port_teardown(void (*fn)());
