// Escaping sixteen bytes per step with byte shuffles, where the processor has them (x86 with
// SSSE3): each half of a block goes out through one shuffle that puts a ZDLE before each byte to
// escape, chosen by the half's escape mask from a table, with no branch on the data. Random data
// (compressed files) needs an escape every few dozen bytes, so a loop that stops at each one pays
// a mispredicted branch for it; this pays the same for every block, escapes or none.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zmodem/zm_wide.h"

#ifdef ZM_WIDE
#define ZM_ESCAPE_WIDE 1

namespace zm_wide {

// For each eight-bit escape mask: the shuffle that spreads eight bytes (lanes 0-7, ZDLE in lane
// 8) into their escaped form, and that form's length.
struct ExpandTable {
    uint8_t shuffle[256][16];
    uint8_t length[256];
};

constexpr ExpandTable make_expand_table() {
    ExpandTable t{};
    for (int m = 0; m < 256; ++m) {
        int p = 0;
        for (int j = 0; j < 8; ++j) {
            if ((m >> j) & 1) t.shuffle[m][p++] = 8;
            t.shuffle[m][p++] = static_cast<uint8_t>(j);
        }
        t.length[m] = static_cast<uint8_t>(p);
        for (; p < 16; ++p)
            t.shuffle[m][p] = 0x80; // a zero byte, stored beyond the end and overwritten later
    }
    return t;
}

inline constexpr ExpandTable expand_table = make_expand_table();

// Escapes the whole sixteen-byte blocks of in[0, n) into o as the byte-wise rules do and returns
// the end of the output; *done is set to the bytes taken. *last is the byte sent before (for the
// carriage-return rule), updated to the last byte put out. Writes up to sixteen bytes beyond the
// end it returns, all within 2 * *done bytes of o.
template <bool ESCAPE_ALL>
__attribute__((target("ssse3"))) uint8_t* escape_blocks(const uint8_t* in, size_t n, uint8_t* o,
                                                        uint8_t* last, size_t* done) {
    // A carriage return is escaped after an at sign (low seven bits 40h). The byte before it on
    // the line is the input byte before it: an escaped byte never goes out as 40h or C0h.
    int at_before_first = (*last & 0x7F) == 0x40 ? 0xFF : 0;
    const __m128i zdle_lane8 = _mm_set_epi64x(0x18, 0);
    size_t i = 0;
    for (; n - i >= 16; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i e;
        if (ESCAPE_ALL) {
            e = _mm_cmpeq_epi8(_mm_and_si128(x, bytes(0x60)), _mm_setzero_si128());
        } else {
            __m128i low = _mm_and_si128(x, bytes(0x7F));
            // ZDLE; DLE, XON and XOFF with or without parity (10-13 but 12, 90-93 but 92).
            __m128i flow = _mm_cmpeq_epi8(_mm_and_si128(x, bytes(0x7C)), bytes(0x10));
            flow = _mm_andnot_si128(_mm_cmpeq_epi8(low, bytes(0x12)), flow);
            __m128i zdle = _mm_cmpeq_epi8(x, bytes(0x18));
            __m128i cr = _mm_cmpeq_epi8(low, bytes(0x0D));
            __m128i at = _mm_cmpeq_epi8(low, bytes(0x40));
            __m128i at_before =
                _mm_or_si128(_mm_slli_si128(at, 1), _mm_cvtsi32_si128(at_before_first));
            e = _mm_or_si128(_mm_or_si128(zdle, flow), _mm_and_si128(cr, at_before));
            at_before_first = (in[i + 15] & 0x7F) == 0x40 ? 0xFF : 0;
        }
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(e));
        __m128i y = _mm_xor_si128(x, _mm_and_si128(e, bytes(0x40)));
        __m128i lo = _mm_or_si128(_mm_move_epi64(y), zdle_lane8);
        __m128i hi = _mm_or_si128(_mm_srli_si128(y, 8), zdle_lane8);
        unsigned ml = m & 0xFF, mh = m >> 8;
        const __m128i* sl = reinterpret_cast<const __m128i*>(expand_table.shuffle[ml]);
        const __m128i* sh = reinterpret_cast<const __m128i*>(expand_table.shuffle[mh]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(lo, _mm_loadu_si128(sl)));
        o += expand_table.length[ml];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(hi, _mm_loadu_si128(sh)));
        o += expand_table.length[mh];
    }
    if (i != 0) *last = o[-1];
    *done = i;
    return o;
}

} // namespace zm_wide

#endif
