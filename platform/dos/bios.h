// Video and keyboard BIOS.
#pragma once
#include <cstdint>

// INT 10h function 0Fh: 3 (colour text), or 7 when the host says monochrome (KSZ_MONO=1).
uint8_t bios_video_mode();
// INT 10h function 01h: 2000h hides the host cursor, any other shape shows it.
void bios_set_cursor_shape(uint16_t shape);
uint16_t bios_cursor_shape();

// INT 1Ah function 00h: clock ticks counted since start (18.2 a second).
uint32_t bios_tick_count();

// INT 16h function 01h: nonzero when a key waits. Never blocks.
int bios_key_waiting();
// INT 16h function 00h: the key as scan code << 8 | ASCII; extended keys have ASCII 0.
// Only called when a key waits; returns 0 when none.
uint16_t bios_read_key();
// INT 16h function 05h: puts a key word into the keyboard buffer as if it had been typed.
// Returns 0 when the buffer is full.
int bios_store_key(uint16_t key);
// Empties the keyboard buffer (tests).
void bios_flush_keys();
