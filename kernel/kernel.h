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

// One task: runs the start-up once, gives the machine its idle call (interrupts and noted
// signals are delivered there) and returns.
void task_yield();
void sys_lock(); // once the exit hook has begun it holds the lock, and this returns at once
void sys_unlock();
void sys_lock_mark_held(); // takes the lock without waiting (the exit-time teardown)
int sys_lock_is_free();    // 1 free, 0 held
void flag_wait(volatile uint8_t* flag);
uint8_t flag_take(volatile uint8_t* flag);
void flag_set(volatile uint8_t* flag);
void sched_lock();
void sched_unlock();
// The far heap is bounded as on the PC: blocks outstanding at once total at most this much.
constexpr uint32_t MEM_HEAP_BYTES = 4u << 20;
void* mem_alloc(uint16_t size); // nullptr when the heap cannot satisfy it
void mem_free(void* block);
// Runs once: the port teardown, task switching off, the tick vector back.
void kernel_exit_hook();
// The exit hook, then the program ends with code 3.
[[noreturn]] void kernel_abort();

// The operator's stop, looked for in every wait. The driver hands in the poll of its keys (1 when
// one of them asks to stop); kernel_stop_requested runs it at most once per clock tick and answers
// 1 from the first stop on, so a wait with nothing on the line still ends within a tick. With
// `now` it polls whatever the tick (a progress report, which reads one key each time).
void kernel_set_stop_poll(uint8_t (*poll)());
int kernel_stop_requested(bool now = false);

// Runs once at the start of the abort path, before the exit hook puts the ports back: the
// driver tells the peer of a transfer that the program stops. nullptr for none.
void kernel_set_abort_notice(void (*fn)());

// The port service hands the exit hook its port_uninstall_all here, so the kernel does not
// depend on the serial library.
void kernel_set_port_teardown(void (*fn)());
