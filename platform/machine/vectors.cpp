// The vector table and its power-on contents.
#include "platform/machine/vectors.h"

#include <array>

#include "platform/machine/cpu.h"
#include "platform/machine/io.h"
#include "platform/machine/tick.h"

namespace {

void iret() {}

// A hardware level nobody hooked, as the PC BIOS treats it: mask the line, so a source that stays
// high cannot storm, and acknowledge it, so lower levels are not blocked for ever.
template <uint8_t Irq> void unhooked_irq() {
    io_out(0x21, static_cast<uint8_t>(io_in(0x21) | (1u << Irq)));
    io_out(0x20, static_cast<uint8_t>(0x60 + Irq));
}

constexpr std::array<InterruptHandler, 256> power_on() {
    std::array<InterruptHandler, 256> t{};
    for (auto& e : t)
        e = iret;
    t[8] = tick_bios_handler;
    t[9] = unhooked_irq<1>;
    t[10] = unhooked_irq<2>;
    t[11] = unhooked_irq<3>;
    t[12] = unhooked_irq<4>;
    t[13] = unhooked_irq<5>;
    t[14] = unhooked_irq<6>;
    t[15] = unhooked_irq<7>;
    return t;
}

// Constant-initialised, so it is valid before any constructor runs.
constinit std::array<InterruptHandler, 256> table = power_on();

} // namespace

InterruptHandler vectors_get(uint8_t vector) {
    return table[vector];
}

void vectors_set(uint8_t vector, InterruptHandler handler) {
    table[vector] = handler != nullptr ? handler : iret;
}

void vectors_reset() {
    table = power_on();
}

void vectors_call(uint8_t vector) {
    CpuFlags saved = cpu_save_disable();
    table[vector]();
    cpu_restore_quiet(saved); // the IRET; the delivery loop that called us looks again itself
}

void vectors_invoke(uint8_t vector) {
    CpuFlags saved = cpu_flags();
    vectors_call(vector);
    if ((saved & CPU_IF) != 0) cpu_deliver();
}
