// Subpacket decoding sixteen bytes per step with byte shuffles, where the processor has them (x86
// with SSSE3): a block whose escapes are all the plain kind (ZDLE and a byte of 40-5F or C0-DF) is
// decoded whole, each half through one shuffle that drops the ZDLEs and flow-control bytes,
// chosen by the half's keep mask from a table, with no branch per escape. Anything else in a block
// (an end code, CAN, ZDLE before some other byte, a ZDLE in the last lane) is left to the
// byte-wise decoder.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zmodem/zm_wide.h"

#ifdef ZM_WIDE
#define ZM_DECODE_WIDE 1

namespace zm_wide_decode {

// For each eight-bit keep mask: the shuffle that gathers the kept lanes of eight to the front,
// and how many there are.
struct GatherTable {
    uint8_t shuffle[256][16];
    uint8_t length[256];
};

constexpr GatherTable make_gather_table() {
    GatherTable t{};
    for (int m = 0; m < 256; ++m) {
        int p = 0;
        for (int j = 0; j < 8; ++j)
            if ((m >> j) & 1) t.shuffle[m][p++] = static_cast<uint8_t>(j);
        t.length[m] = static_cast<uint8_t>(p);
        for (; p < 16; ++p)
            t.shuffle[m][p] = 0x80;
    }
    return t;
}

inline constexpr GatherTable gather_table = make_gather_table();

using zm_wide::available;
using zm_wide::bytes;

// Decodes whole sixteen-byte blocks from p (before stop) into o while each block is of the plain
// kind; returns where it stopped, o moved past the bytes stored. Stores at most as many bytes as
// it takes in, each block's stores within the sixteen bytes after o.
template <bool ESCAPE_ALL>
__attribute__((target("ssse3"))) const uint8_t* decode_blocks(const uint8_t* p, const uint8_t* stop,
                                                              uint8_t*& o) {
    uint8_t* out = o;
    while (stop - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i zdle = _mm_cmpeq_epi8(x, bytes(0x18));
        __m128i drop;
        if (ESCAPE_ALL) // every bare control character is noise; ZDLE is one of them
            drop = _mm_cmpeq_epi8(_mm_and_si128(x, bytes(0x60)), _mm_setzero_si128());
        else // ZDLE, XON and XOFF with or without parity
            drop = _mm_or_si128(zdle, _mm_cmpeq_epi8(_mm_and_si128(x, bytes(0x7D)), bytes(0x11)));
        __m128i escaped = _mm_slli_si128(zdle, 1);
        __m128i plain_escape = _mm_cmpeq_epi8(_mm_and_si128(x, bytes(0x60)), bytes(0x40));
        unsigned z = static_cast<unsigned>(_mm_movemask_epi8(zdle));
        unsigned bad =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(plain_escape, escaped)));
        // A ZDLE in the last lane escapes a byte of the next block.
        if (bad != 0 || (z & 0x8000) != 0) break;
        unsigned keep = ~static_cast<unsigned>(_mm_movemask_epi8(drop)) & 0xFFFF;
        __m128i y = _mm_xor_si128(x, _mm_and_si128(escaped, bytes(0x40)));
        unsigned kl = keep & 0xFF, kh = keep >> 8;
        const __m128i* sl = reinterpret_cast<const __m128i*>(gather_table.shuffle[kl]);
        const __m128i* sh = reinterpret_cast<const __m128i*>(gather_table.shuffle[kh]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(y, _mm_loadu_si128(sl)));
        out += gather_table.length[kl];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                         _mm_shuffle_epi8(_mm_srli_si128(y, 8), _mm_loadu_si128(sh)));
        out += gather_table.length[kh];
        p += 16;
    }
    o = out;
    return p;
}

} // namespace zm_wide_decode

#endif
