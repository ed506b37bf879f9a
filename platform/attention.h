// The word every delivery point tests first: nonzero when an interrupt request or a host signal
// may be waiting. Set from the controller model and from host signal handlers (lock-free atomics
// are async-signal-safe), so the common case of nothing pending is one load and one branch.
#pragma once
#include <atomic>
#include <cstdint>

constexpr uint32_t ATTENTION_PIC = 0x01;    // an unmasked request bit is up
constexpr uint32_t ATTENTION_SIGNAL = 0x02; // a host signal has been noted

extern std::atomic<uint32_t> platform_attention;

inline void attention_raise(uint32_t bits) {
    platform_attention.fetch_or(bits, std::memory_order_relaxed);
}
inline void attention_clear(uint32_t bits) {
    platform_attention.fetch_and(~bits, std::memory_order_relaxed);
}
