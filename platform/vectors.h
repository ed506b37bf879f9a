// The 256-entry interrupt vector table. A handler runs like an ISR: on the program's stack with
// the interrupt flag clear; returning from it is the IRET (the flag is restored).
#pragma once
#include <cstdint>

using InterruptHandler = void (*)();

InterruptHandler vectors_get(uint8_t vector);
void vectors_set(uint8_t vector, InterruptHandler handler);
// Puts the table back to its power-on "BIOS" defaults (tests).
void vectors_reset();
// Calls a vector as the hardware would: flag cleared for the handler, restored afterwards.
void vectors_invoke(uint8_t vector);
