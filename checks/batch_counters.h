// The files and bytes the other side says are still to come, one pair per port index 0-7: the
// last values a received file-information text carried. An index outside 0-7 reads 0 and writes
// nothing.
#pragma once
#include <cstdint>

uint16_t batch_files_left(uint8_t port);
void set_batch_files_left(uint8_t port, uint16_t value);
uint32_t batch_bytes_left(uint8_t port);
void set_batch_bytes_left(uint8_t port, uint32_t value);
