// CRC-16 tables, built at compile time; the block form goes eight bytes per step (slicing).
#include "checks/crc16.h"

#include <array>

namespace {

using Table = std::array<uint16_t, 256>;

// Entry i is the CRC of the single byte i, found by shifting it through the polynomial bit by bit.
// For i = 1, seven shifts take 0100h to 8000h; the eighth shifts the top bit out and leaves 1021h.
constexpr Table make_base() {
    Table t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<uint16_t>((c & 0x8000u) ? (unsigned{c} << 1) ^ 0x1021u
                                                    : unsigned{c} << 1);
        t[i] = c;
    }
    return t;
}

// slice[k][i]: the CRC contribution of byte i followed by k zero bytes.
constexpr std::array<Table, 8> make_slices() {
    std::array<Table, 8> s{};
    s[0] = make_base();
    for (size_t k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t prev = s[k - 1][i];
            // Appends one more zero byte to the previous entry, the same step as the byte form
            // with byte 0.
            s[k][i] = static_cast<uint16_t>(s[0][prev >> 8] ^ static_cast<uint16_t>(prev << 8));
        }
    return s;
}

constexpr std::array<Table, 8> slices = make_slices();

static_assert(slices[0][1] == 0x1021 && slices[0][2] == 0x2042 && slices[0][255] == 0x1EF0);

} // namespace

constinit const std::array<uint16_t, 256> crc16_table = slices[0];

uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t length) {
    while (length >= 8) {
        // The 16-bit running value reaches only the first two bytes; the other six are looked up
        // as they are. data[0] has seven bytes after it, hence slices[7].
        crc = static_cast<uint16_t>(slices[7][(crc >> 8) ^ data[0]] ^
                                    slices[6][(crc & 0xFFu) ^ data[1]] ^ slices[5][data[2]] ^
                                    slices[4][data[3]] ^ slices[3][data[4]] ^ slices[2][data[5]] ^
                                    slices[1][data[6]] ^ slices[0][data[7]]);
        data += 8;
        length -= 8;
    }
    // The last 0 to 7 bytes go one at a time.
    while (length--)
        crc = crc16_update(crc, *data++);
    return crc;
}
