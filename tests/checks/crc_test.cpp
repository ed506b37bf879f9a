/*
 * Checks the CRC-16 and CRC-32 updates against fixed table entries and known answers, then uses
 * the byte form as the reference for the block form. The helpers feed a vector through the
 * single-byte update, and the later tests compare block results with theirs over varied offsets,
 * lengths and starting values. The generators have fixed seeds, so a failing case comes back on
 * the next run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "checks/crc16.h"
#include "checks/crc32.h"

namespace {

uint16_t crc16_bytes(const std::vector<uint8_t>& data, uint16_t crc = 0) {
    for (uint8_t b : data)
        crc = crc16_update(crc, b);
    return crc;
}

// Returns the running value without the final complement, so it can be passed back in as crc or
// compared with CRC32_RESIDUE. A caller that wants the finished CRC applies ~ itself.
uint32_t crc32_bytes(const std::vector<uint8_t>& data, uint32_t crc = CRC32_START) {
    for (uint8_t b : data)
        crc = crc32_update(crc, b);
    return crc;
}

std::vector<uint8_t> bytes_of(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

std::vector<uint8_t> random_run(std::mt19937& rng, size_t length) {
    std::vector<uint8_t> v(length);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

} // namespace

TEST(Crc, TableEntriesFromTheirRecipe) {
    // Entry 1 is the polynomial itself: its single bit leaves the top only on the last of eight
    // shifts. Entry 2 leaves one shift earlier, so it is 0x1021 shifted once more, 0x2042.
    EXPECT_EQ(crc16_table[1], 0x1021);
    EXPECT_EQ(crc16_table[2], 0x2042);
    EXPECT_EQ(crc16_table[255], 0x1EF0);
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
}

TEST(Crc, CheckValues) {
    struct Case {
        const char* text;
        uint16_t crc16;
        uint32_t crc32; // complemented at the end
    };
    // The empty row pins the starting values: no byte is folded in, so ~CRC32_START has to be 0
    // and the start is all ones.
    const Case cases[] = {
        {"123456789", 0x31C3, 0xCBF43926u},
        {"abc", 0x9DD6, 0x352441C2u},
        {"", 0x0000, 0x00000000u},
    };
    for (const Case& c : cases) {
        auto data = bytes_of(c.text);
        EXPECT_EQ(crc16_bytes(data), c.crc16) << c.text;
        EXPECT_EQ(~crc32_bytes(data), c.crc32) << c.text;
        EXPECT_EQ(crc16_update(0, data.data(), data.size()), c.crc16) << c.text;
        EXPECT_EQ(~crc32_update(CRC32_START, std::span<const uint8_t>(data)), c.crc32) << c.text;
    }
}

TEST(Crc, RunFollowedByItsOwnCrcLeavesTheResidue) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        auto data = random_run(rng, rng() % 300);

        uint16_t c16 = crc16_bytes(data);
        auto with16 = data;
        // High byte first, because this CRC shifts out at the top and each appended byte must
        // cancel the one leaving. With 0x31C3, the byte 0x31 leaves 0xC300 and 0xC3 then leaves 0.
        with16.push_back(static_cast<uint8_t>(c16 >> 8));
        with16.push_back(static_cast<uint8_t>(c16));
        EXPECT_EQ(crc16_bytes(with16), 0);

        // CRC-32 goes out complemented and low byte first, so 0xCBF43926 is appended as 26 39 F4
        // CB. The complement makes the end value a nonzero constant, the same for every run.
        uint32_t sent = ~crc32_bytes(data);
        auto with32 = data;
        for (int i = 0; i < 4; ++i)
            with32.push_back(static_cast<uint8_t>(sent >> (8 * i)));
        EXPECT_EQ(crc32_bytes(with32), CRC32_RESIDUE);

        // One flipped bit anywhere breaks both.
        if (!data.empty()) {
            size_t at = rng() % with32.size();
            with32[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            EXPECT_NE(crc32_bytes(with32), CRC32_RESIDUE);
            // A fresh index is needed: with16 is two bytes shorter than with32, so the old one
            // could lie past its end.
            at = rng() % with16.size();
            with16[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            EXPECT_NE(crc16_bytes(with16), 0);
        }
    }
}

TEST(Crc, BlockFormAgreesWithByteFormAtEveryLengthAndAlignment) {
    std::mt19937 rng(99);
    auto data = random_run(rng, 600);
    for (size_t offset = 0; offset < 9; ++offset)
        for (size_t length = 0; length + offset <= 100; ++length) {
            std::vector<uint8_t> part(data.begin() + offset, data.begin() + offset + length);
            // Random starting values show that the block form continues from the value it is
            // given. At length 0 it must hand that value back unchanged.
            uint16_t start16 = static_cast<uint16_t>(rng());
            uint32_t start32 = static_cast<uint32_t>(rng());
            ASSERT_EQ(crc16_update(start16, data.data() + offset, length),
                      crc16_bytes(part, start16))
                << offset << " " << length;
            ASSERT_EQ(crc32_update(start32, data.data() + offset, length),
                      crc32_bytes(part, start32))
                << offset << " " << length;
        }
    // A long run split anywhere continues the same.
    for (int i = 0; i < 50; ++i) {
        // The cut lies between 0 and 599, so the first piece may be empty but the second holds at
        // least one byte.
        size_t cut = rng() % data.size();
        uint32_t whole = crc32_update(CRC32_START, data.data(), data.size());
        uint32_t split = crc32_update(crc32_update(CRC32_START, data.data(), cut),
                                      data.data() + cut, data.size() - cut);
        EXPECT_EQ(whole, split);
        uint16_t whole16 = crc16_update(0, data.data(), data.size());
        uint16_t split16 =
            crc16_update(crc16_update(0, data.data(), cut), data.data() + cut, data.size() - cut);
        EXPECT_EQ(whole16, split16);
    }
}

namespace {

// Long runs, where the block form may fold 64 and 16 bytes at a time: every length up to a few
// multiples of 64 past the first, at every alignment of a 16-byte load, from any running value,
// and a run of all-ones and all-zero bytes.
TEST(Crc, LongRunsAgreeWithTheByteForm) {
    std::mt19937 rng(7);
    auto data = random_run(rng, 2200);
    // Offset 0 tries each length from 0 to 2200. The step then grows by 7 per offset, up to 106 at
    // offset 15, which limits the slow byte-form work.
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t length = 0; length + offset <= data.size(); length += 1 + offset * 7) {
            std::vector<uint8_t> part(data.begin() + long(offset),
                                      data.begin() + long(offset + length));
            uint32_t start = offset == 0 ? CRC32_START : static_cast<uint32_t>(rng());
            ASSERT_EQ(crc32_update(start, data.data() + offset, length), crc32_bytes(part, start))
                << offset << " " << length;
        }
    for (uint8_t fill : std::initializer_list<uint8_t>{0x00, 0xFF}) {
        std::vector<uint8_t> run(1000, fill);
        // Zero bytes from a start of 0 keep the CRC at 0 throughout, so a stray constant in the
        // block form would show.
        for (uint32_t start : {0u, CRC32_START, 0x80000001u})
            EXPECT_EQ(crc32_update(start, run.data(), run.size()), crc32_bytes(run, start));
    }
}

} // namespace
