// The service lock, the per-task current-port records and the fatal stop.
#include <cstring>

#include "kernel/kernel.h"
#include "platform/dos/dos.h"
#include "serial/port_block.h"

namespace {

constexpr int EXIT_FATAL = 3;

TaskPortRecord* record_of_current_task() {
    TaskPortRecord* r = port_records;
    while (r != nullptr && r->task != current_task)
        r = r->next;
    return r;
}

} // namespace

void port_take_lock() {
    // The exchange with 0: with interrupts delivered only at the machine's delivery points (and
    // no handler taking this lock), a load and a store are as indivisible as the one instruction.
    uint8_t was = port_lock;
    port_lock = 0;
    if (was != 0) return;
    flag_wait(&port_lock);
}

void port_fatal(const char* message) {
    sched_lock();
    dos_write_handle(2, message, static_cast<uint32_t>(std::strlen(message)));
    dos_exit(EXIT_FATAL);
}

void port_make_current(PortBlock* b) {
    TaskPortRecord* prev = nullptr;
    TaskPortRecord* r = port_records;
    while (r != nullptr && r->task != current_task) {
        prev = r;
        r = r->next;
    }
    if (r != nullptr) {
        if (prev != nullptr) { // to the front, the others keeping their order
            prev->next = r->next;
            r->next = port_records;
            port_records = r;
        }
        r->port = b;
        return;
    }
    r = static_cast<TaskPortRecord*>(mem_alloc(sizeof(TaskPortRecord)));
    if (r == nullptr) port_fatal("\r\nNo memory for port record\r\n");
    r->task = current_task;
    r->port = b;
    r->engine_slot_a = nullptr;
    r->engine_slot_b = nullptr;
    r->next = port_records;
    port_records = r;
}

TaskPortRecord* port_find_record(bool release_lock) {
    port_take_lock();
    TaskPortRecord* r = record_of_current_task();
    if (r == nullptr) port_fatal("\r\nAttempted operation without a current port\r\n");
    if (release_lock) port_give_lock();
    return r;
}

PortBlock* port_current_locked() {
    port_take_lock();
    // The calling task's record is at the front once it has installed a port.
    TaskPortRecord* r = port_records;
    if (r == nullptr || r->task != current_task) r = record_of_current_task();
    if (r == nullptr) port_fatal("\r\nAttempted operation without a current port\r\n");
    return r->port;
}
