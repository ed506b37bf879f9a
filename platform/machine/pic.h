// The 8259 programmable interrupt controller: mask register on 21h, commands on 20h
// (20h non-specific EOI, 60h+n specific EOI). IRQ n is vector 8 + n; IRQ 0 has top priority.
#pragma once
#include <cstdint>

constexpr uint16_t PIC_COMMAND_PORT = 0x20;
constexpr uint16_t PIC_MASK_PORT = 0x21;
constexpr uint8_t PIC_EOI = 0x20;          // non-specific end of interrupt
constexpr uint8_t PIC_SPECIFIC_EOI = 0x60; // plus the level
constexpr uint8_t PIC_VECTOR_BASE = 8;     // IRQ n is vector 8 + n

// An edge (the tick): latches the request bit until it is delivered. One latch, as in hardware.
void pic_pulse(uint8_t irq);
// A level input: each device is one source bit on its line; the line is the OR of its sources.
void pic_set_level(uint8_t irq, uint8_t source_bit, bool high);

uint8_t pic_read(uint16_t port);
void pic_write(uint16_t port, uint8_t value);

// The highest-priority request that may be delivered now (unmasked, above everything in service),
// or -1. pic_acknowledge marks it in service and clears its latch.
int pic_pending();
void pic_acknowledge(uint8_t irq);

// Quick test for the delivery points: nonzero when any request bit is up at all.
bool pic_any_request();

uint8_t pic_in_service();
uint8_t pic_mask();
void pic_reset(); // power-on state: all lines masked except IRQ 0 and 1, nothing pending
