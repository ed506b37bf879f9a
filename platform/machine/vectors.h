// The 256-entry interrupt vector table. A handler runs like an ISR: on the program's stack with
// the interrupt flag clear; returning from it is the IRET (the flag is restored).
#pragma once
#include <cstdint>

using InterruptHandler = void (*)();

InterruptHandler vectors_get(uint8_t vector);
void vectors_set(uint8_t vector, InterruptHandler handler);
// Puts the table back to its power-on "BIOS" defaults (tests): vector 8 is tick_bios_handler,
// vectors 9-15 mask and acknowledge their controller level, every other vector just returns.
void vectors_reset();
// Calls a vector as the hardware would: flag cleared for the handler, restored afterwards, and
// whatever became deliverable meanwhile is delivered if the restored flag is set.
void vectors_invoke(uint8_t vector);
// The same without the delivery after the return: the delivery loop's own call.
void vectors_call(uint8_t vector);
