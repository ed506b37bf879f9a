// CRC-16 of the CCITT polynomial, most significant bit first (the XMODEM parameters): start at 0,
// no final inversion, sent high byte first.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

extern const std::array<uint16_t, 256> crc16_table;

// One byte: the running value first, then the byte.
inline uint16_t crc16_update(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>(crc16_table[(crc >> 8) ^ byte] ^ static_cast<uint16_t>(crc << 8));
}

// A whole run of bytes; the same result as the byte form applied to each byte in turn.
uint16_t crc16_update(uint16_t crc, const uint8_t* data, size_t length);
inline uint16_t crc16_update(uint16_t crc, std::span<const uint8_t> data) {
    return crc16_update(crc, data.data(), data.size());
}
