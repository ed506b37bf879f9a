// CRC-32 tables, built at compile time; the block form goes eight bytes per step (slicing).
#include "checks/crc32.h"

#include <array>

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
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = s[k - 1][i];
            s[k][i] = s[0][prev & 0xFFu] ^ (prev >> 8);
        }
    return s;
}

constexpr std::array<Table, 8> slices = make_slices();

static_assert(slices[0][1] == 0x77073096u && slices[0][255] == 0x2D02EF8Du);

} // namespace

constinit const std::array<uint32_t, 256> crc32_table = slices[0];

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t length) {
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
