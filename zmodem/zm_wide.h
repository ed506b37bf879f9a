// What the byte-shuffle paths for escaping and decoding share: whether the processor has the
// shuffles, and a block of one byte value.
#pragma once
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZM_WIDE 1

namespace zm_wide {

inline bool available() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

inline __m128i bytes(uint8_t b) {
    return _mm_set1_epi8(static_cast<char>(b));
}

} // namespace zm_wide

#endif
