// CRC-32 of the IEEE 802.3 polynomial, least significant bit first: start at FFFFFFFFh, the sender
// sends the ones' complement least significant byte first; a receiver that runs on over the four
// received bytes without inverting reaches CRC32_RESIDUE.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint32_t CRC32_START = 0xFFFFFFFFu;
constexpr uint32_t CRC32_RESIDUE = 0xDEBB20E3u;

extern const std::array<uint32_t, 256> crc32_table;

// One byte: the running value first, then the byte.
inline uint32_t crc32_update(uint32_t crc, uint8_t byte) {
    return crc32_table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

// A whole run of bytes; the same result as the byte form applied to each byte in turn.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t length);
inline uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data) {
    return crc32_update(crc, data.data(), data.size());
}
