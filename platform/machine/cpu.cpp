// The interrupt flag and the delivery loop.
#include "platform/machine/cpu.h"

#include "platform/host/host.h"
#include "platform/machine/attention.h"
#include "platform/machine/pic.h"
#include "platform/machine/vectors.h"

constinit bool platform_pic_attention = false;

namespace {
// The program starts the way DOS starts a program: interrupts enabled.
CpuFlags flags = CPU_IF;
} // namespace

CpuFlags cpu_flags() {
    return flags;
}

void cpu_disable() {
    flags = static_cast<CpuFlags>(flags & ~CPU_IF);
}

void cpu_enable() {
    flags = static_cast<CpuFlags>(flags | CPU_IF);
    if (attention_pending()) cpu_deliver();
}

CpuFlags cpu_save_disable() {
    CpuFlags saved = flags;
    flags = static_cast<CpuFlags>(flags & ~CPU_IF);
    return saved;
}

void cpu_restore(CpuFlags saved) {
    flags = saved;
    if ((saved & CPU_IF) != 0 && attention_pending()) cpu_deliver();
}

bool cpu_interrupts_enabled() {
    return (flags & CPU_IF) != 0;
}

void cpu_deliver() {
    // Each pass delivers the best request the controller allows; a handler that re-enables
    // interrupts may be interrupted only by a higher level, because its own level is in service.
    while ((flags & CPU_IF) != 0) {
        if (!attention_pending()) return;
        if ((platform_attention.load(std::memory_order_relaxed) & ATTENTION_SIGNAL) != 0) {
            host_run_pending_signals();
            if ((flags & CPU_IF) == 0) return;
        }
        int irq = pic_pending();
        if (irq < 0) return;
        pic_acknowledge(static_cast<uint8_t>(irq));
        vectors_call(static_cast<uint8_t>(8 + irq));
    }
}

void cpu_restore_quiet(CpuFlags saved) {
    flags = saved;
}
