// CRC-32 tables, built at compile time; the block form goes eight bytes per step (slicing) and,
// where the processor multiplies without carries, folds long runs 64 bytes per step.
#include "checks/crc32.h"

#include <array>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h> // the compiler's own processor instructions
#define CRC32_FOLDING 1
#else
#define CRC32_FOLDING 0
#endif

namespace {

using Table = std::array<uint32_t, 256>;

constexpr Table make_base() {
    Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
        t[i] = c;
    }
    return t;
}

// slice[k][i]: the CRC contribution of byte i followed by k zero bytes.
constexpr std::array<Table, 8> make_slices() {
    std::array<Table, 8> s{};
    s[0] = make_base();
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = s[k - 1][i];
            s[k][i] = s[0][prev & 0xFFu] ^ (prev >> 8);
        }
    return s;
}

constexpr std::array<Table, 8> slices = make_slices();

static_assert(slices[0][1] == 0x77073096u && slices[0][255] == 0x2D02EF8Du);

#if CRC32_FOLDING
// Folding: the running value is a polynomial over GF(2), so a 128-bit piece of it that stands d
// bits before later data can be carried forward as two carry-less products with x^d mod P and
// added (exclusive-or) to the data there. All constants are in the reflected bit order of this
// CRC; each is computed here from the polynomial.
constexpr uint64_t POLYNOMIAL = 0x104C11DB7u; // x^32 + ... + 1, most significant bit first

constexpr uint64_t reflect(uint64_t v, int bits) {
    uint64_t r = 0;
    for (int i = 0; i < bits; ++i)
        if (v >> i & 1) r |= uint64_t{1} << (bits - 1 - i);
    return r;
}

// x^e mod P, reflected and shifted left by one, as the reflected products want it.
constexpr uint64_t power(int e) {
    uint64_t r = 1;
    for (int i = 0; i < e; ++i) {
        r <<= 1;
        if (r >> 32 & 1) r ^= POLYNOMIAL;
    }
    return reflect(r, 32) << 1;
}

// x^64 divided by P (the quotient), reflected over its 33 bits: the Barrett reduction's factor.
constexpr uint64_t barrett_factor() {
    uint64_t quotient = 0;
    uint64_t rest = 0;
    for (int i = 64; i >= 0; --i) { // x^64's bits, highest first: only bit 64 is set
        rest = rest << 1 | (i == 64 ? 1u : 0u);
        if (rest >> 32 & 1) {
            rest ^= POLYNOMIAL;
            quotient |= uint64_t{1} << i;
        }
    }
    return reflect(quotient, 33);
}

alignas(16) constexpr uint64_t by_512[2] = {power(4 * 128 + 32), power(4 * 128 - 32)};
alignas(16) constexpr uint64_t by_128[2] = {power(128 + 32), power(128 - 32)};
constexpr uint64_t by_64 = power(64);
alignas(16) constexpr uint64_t reduction[2] = {reflect(POLYNOMIAL, 33), barrett_factor()};

inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x carried forward by the distance whose two constants k holds, added to the data there.
[[gnu::target("pclmul,sse2")]] inline __m128i carry(__m128i x, __m128i k, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The running value over `length` bytes (at least 64, a multiple of 16).
[[gnu::target("pclmul,sse2")]] uint32_t fold(uint32_t crc, const uint8_t* data, size_t length) {
    // Four lanes of 128 bits, the running value added into the first.
    __m128i a = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i b = load(data + 16);
    __m128i c = load(data + 32);
    __m128i d = load(data + 48);
    data += 64;
    length -= 64;
    const __m128i k512 = _mm_load_si128(reinterpret_cast<const __m128i*>(by_512));
    for (; length >= 64; data += 64, length -= 64) {
        a = carry(a, k512, load(data));
        b = carry(b, k512, load(data + 16));
        c = carry(c, k512, load(data + 32));
        d = carry(d, k512, load(data + 48));
    }
    // The four lanes into one, then the remaining 16-byte pieces.
    const __m128i k128 = _mm_load_si128(reinterpret_cast<const __m128i*>(by_128));
    a = carry(a, k128, b);
    a = carry(a, k128, c);
    a = carry(a, k128, d);
    for (; length >= 16; data += 16, length -= 16)
        a = carry(a, k128, load(data));

    // 128 bits to 64, then 64 to the 32-bit remainder by Barrett reduction.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    a = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, k128, 0x10));
    __m128i upper = _mm_srli_si128(a, 4);
    a = _mm_clmulepi64_si128(_mm_and_si128(a, low32),
                             _mm_cvtsi64_si128(static_cast<long long>(by_64)), 0x00);
    a = _mm_xor_si128(a, upper);
    const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(reduction));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(a, low32), r, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), r, 0x00);
    a = _mm_xor_si128(a, t);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(a, 4)));
}

bool folding_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") != 0;
    }();
    return available;
}
#endif

} // namespace

constinit const std::array<uint32_t, 256> crc32_table = slices[0];

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t length) {
#if CRC32_FOLDING
    if (length >= 64 && folding_available()) {
        size_t whole = length & ~size_t{15};
        crc = fold(crc, data, whole);
        data += whole;
        length -= whole;
    }
#endif
    while (length >= 8) {
        uint32_t low =
            crc ^ (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                   static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
        crc = slices[7][low & 0xFFu] ^ slices[6][(low >> 8) & 0xFFu] ^
              slices[5][(low >> 16) & 0xFFu] ^ slices[4][low >> 24] ^ slices[3][data[4]] ^
              slices[2][data[5]] ^ slices[1][data[6]] ^ slices[0][data[7]];
        data += 8;
        length -= 8;
    }
    while (length--)
        crc = crc32_update(crc, *data++);
    return crc;
}
