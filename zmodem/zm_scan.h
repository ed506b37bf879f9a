// Finding, eight bytes at a time, the bytes of a run that the frame layer must look at one by one
// (escapes, flow control, end codes). Every test is exact per byte (no carry crosses from one byte
// into the next), so a flag word also tells which byte comes first, in either byte order.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

namespace zm_scan {

constexpr uint64_t repeat(uint8_t b) {
    return 0x0101010101010101ull * b;
}

inline uint64_t load8(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline void store8(uint8_t* p, uint64_t w) {
    std::memcpy(p, &w, 8);
}

// Bit 7 set in each byte of v that is zero, in no other byte.
constexpr uint64_t zero_bytes(uint64_t v) {
    uint64_t low = (v & repeat(0x7F)) + repeat(0x7F); // bit 7 set when the low seven bits are not 0
    return ~(low | v | repeat(0x7F));
}

// Each byte equal to b.
constexpr uint64_t bytes_equal(uint64_t w, uint8_t b) {
    return zero_bytes(w ^ repeat(b));
}

// Each byte whose bits selected by mask equal b.
constexpr uint64_t bytes_masked(uint64_t w, uint8_t mask, uint8_t b) {
    return zero_bytes((w & repeat(mask)) ^ repeat(b));
}

// Each control character: bits 5 and 6 both clear (00-1F, 80-9F).
constexpr uint64_t controls(uint64_t w) {
    uint64_t t = w & repeat(0x60);
    return ~(t | t << 1) & repeat(0x40); // bit 6 of a byte: its bit 6 or its bit 5
}

// Each ZDLE, and each byte of 10-13 or 90-93 (DLE, XON, XOFF and their neighbours).
constexpr uint64_t zdle_or_flow(uint64_t w) {
    return bytes_equal(w, 0x18) | bytes_masked(w, 0x7C, 0x10);
}

// Each ZDLE, XON or XOFF (the last two with or without parity): exactly the bytes of a data run
// that a decoder must not store as they are, unless every control character is noise.
constexpr uint64_t zdle_or_xon_xoff(uint64_t w) {
    return bytes_equal(w, 0x18) | bytes_masked(w, 0x7D, 0x11);
}

// Index (0-7) in memory order of the first flagged byte of a nonzero flag word.
inline unsigned first_flagged(uint64_t flags) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<unsigned>(std::countr_zero(flags)) / 8;
    else
        return static_cast<unsigned>(std::countl_zero(flags)) / 8;
}

// Sixteen bytes at a time, with the compiler's vector types: one compare per test and lane, and
// the flags come out as two words in the byte layout of the eight-byte tests above.
using Block = uint8_t __attribute__((vector_size(16)));
using Lanes = int8_t __attribute__((vector_size(16))); // a compare's result: 0 or -1 per byte

inline Block load16(const uint8_t* p) {
    Block b;
    std::memcpy(&b, p, 16);
    return b;
}

inline void store16(uint8_t* p, Block b) {
    std::memcpy(p, &b, 16);
}

inline Lanes lanes_equal(Block b, uint8_t v) {
    return b == (Block{} + v);
}

inline Lanes lanes_masked(Block b, uint8_t mask, uint8_t v) {
    return (b & (Block{} + mask)) == (Block{} + v);
}

// Index (0-15) in memory order of the first flagged lane, or 16 when none is.
inline unsigned first_lane(Lanes flags) {
    uint64_t half[2];
    std::memcpy(half, &flags, 16);
    if (half[0] != 0) return first_flagged(half[0]);
    if (half[1] != 0) return 8 + first_flagged(half[1]);
    return 16;
}

inline Lanes lanes_controls(Block b) {
    return lanes_masked(b, 0x60, 0x00);
}

inline Lanes lanes_zdle_or_xon_xoff(Block b) {
    return lanes_equal(b, 0x18) | lanes_masked(b, 0x7D, 0x11);
}

inline Lanes lanes_zdle_or_flow(Block b) {
    return lanes_equal(b, 0x18) | lanes_masked(b, 0x7C, 0x10);
}

} // namespace zm_scan
