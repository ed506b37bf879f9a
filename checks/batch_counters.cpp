// The files and bytes the other side says are still to come, one pair per port index.
#include "checks/batch_counters.h"

namespace {

constexpr uint8_t PORTS = 8;
uint16_t files_left[PORTS];
uint32_t bytes_left[PORTS];

} // namespace

uint16_t batch_files_left(uint8_t port) {
    return port < PORTS ? files_left[port] : 0;
}

void set_batch_files_left(uint8_t port, uint16_t value) {
    if (port < PORTS) files_left[port] = value;
}

uint32_t batch_bytes_left(uint8_t port) {
    return port < PORTS ? bytes_left[port] : 0;
}

void set_batch_bytes_left(uint8_t port, uint32_t value) {
    if (port < PORTS) bytes_left[port] = value;
}
