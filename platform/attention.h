// What every delivery point tests first: nonzero when an interrupt request or a host signal may
// be waiting, so the common case of nothing pending is two loads and one branch. The controller
// model runs on the program's one thread and keeps a plain flag; host signal handlers note
// themselves in a word of their own (lock-free atomics are async-signal-safe), so neither can
// lose the other's update.
#pragma once
#include <atomic>
#include <cstdint>

constexpr uint32_t ATTENTION_PIC = 0x01;    // kept for its value; the controller's flag is below
constexpr uint32_t ATTENTION_SIGNAL = 0x02; // a host signal has been noted

// Signal bits only: set from signal handlers.
extern std::atomic<uint32_t> platform_attention;
// True while an unmasked request bit is up; written by the controller model only.
extern bool platform_pic_attention;

inline void attention_raise(uint32_t bits) {
    platform_attention.fetch_or(bits, std::memory_order_relaxed);
}
inline void attention_clear(uint32_t bits) {
    platform_attention.fetch_and(~bits, std::memory_order_relaxed);
}
inline bool attention_pending() {
    return platform_pic_attention || platform_attention.load(std::memory_order_relaxed) != 0;
}
