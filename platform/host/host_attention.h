// Inside platform: the host's half of what every delivery point tests first. Host signal
// handlers note themselves in a word of their own (lock-free atomics are async-signal-safe), so
// the controller model's plain flag beside it (attention.h) can never lose their update.
#pragma once
#include <atomic>
#include <cstdint>

constexpr uint32_t ATTENTION_SIGNAL = 0x02; // a host signal has been noted

// Signal bits only: set from signal handlers.
extern std::atomic<uint32_t> platform_attention;

inline void attention_raise(uint32_t bits) {
    platform_attention.fetch_or(bits, std::memory_order_relaxed);
}
inline void attention_clear(uint32_t bits) {
    platform_attention.fetch_and(~bits, std::memory_order_relaxed);
}
