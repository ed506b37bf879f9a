// The eight-byte scans of the frame layer: exact per byte, at every offset of a word, and the
// first flagged byte found in memory order.
#include <gtest/gtest.h>

#include <cstring>

#include "zmodem/zm_scan.h"

namespace {

// Every byte but the one at offset equals filler, so a flag at any other position is a false one.
// The offset must stay within 0 to 7.
uint64_t word_with(uint8_t filler, int offset, uint8_t b) {
    uint8_t bytes[8];
    for (uint8_t& x : bytes)
        x = filler;
    bytes[offset] = b;
    return zm_scan::load8(bytes);
}

// Plain comparisons give the expected answer independently of the word arithmetic under test. The
// flow bytes count with or without the top bit, but 0x18 counts only as it stands: 0x98 is not in
// the set.
bool xon_xoff_or_zdle(int b) {
    return b == 0x18 || b == 0x11 || b == 0x13 || b == 0x91 || b == 0x93;
}

TEST(Scan, EveryByteAtEveryOffset) {
    // Fillers from both sides of each test: plain, a neighbour of the flow bytes, a control.
    for (uint8_t filler : {uint8_t{'a'}, uint8_t{0x12}, uint8_t{0x90}, uint8_t{0xFF}}) {
        for (int offset = 0; offset < 8; ++offset) {
            // An int counter is needed to end at 256; a uint8_t would wrap to 0 and loop forever.
            for (int b = 0; b < 256; ++b) {
                uint64_t w = word_with(filler, offset, static_cast<uint8_t>(b));
                bool filler_flow = xon_xoff_or_zdle(filler);
                uint64_t f = zm_scan::zdle_or_xon_xoff(w);
                if (!filler_flow) {
                    EXPECT_EQ(f != 0, xon_xoff_or_zdle(b)) << b << " at " << offset;
                    if (f != 0) {
                        EXPECT_EQ(zm_scan::first_flagged(f), unsigned(offset));
                    }
                }
                uint64_t c = zm_scan::controls(w);
                // Fillers 0x12 and 0x90 have both 0x60 bits clear and are controls themselves, so
                // the word would be flagged whatever b is. Only 'a' and 0xFF let the result depend
                // on b.
                if ((filler & 0x60) != 0) {
                    EXPECT_EQ(c != 0, (b & 0x60) == 0) << b << " at " << offset;
                    if (c != 0) {
                        EXPECT_EQ(zm_scan::first_flagged(c), unsigned(offset));
                    }
                }
                // The encoder's look: ZDLE and 10-13, 90-93.
                uint64_t e = zm_scan::zdle_or_flow(w);
                // 0x12 and 0x90 lie in the flow ranges of this wider test, so they are left out
                // here.
                if (filler == 'a' || filler == 0xFF) {
                    // The mask drops the top bit and the low two: 0x93 & 0x7C is 0x10 and matches,
                    // while 0x98 & 0x7C is 0x18 and does not.
                    bool want = b == 0x18 || (b & 0x7C) == 0x10;
                    EXPECT_EQ(e != 0, want) << b << " at " << offset;
                }
            }
        }
    }
}

// The sixteen-byte tests flag the same bytes as the eight-byte ones, at every lane, and find the
// first of two.
TEST(Scan, SixteenLanesAgreeWithTheWordTests) {
    for (int offset = 0; offset < 16; ++offset) {
        for (int b = 0; b < 256; ++b) {
            uint8_t bytes[16];
            for (uint8_t& x : bytes)
                x = 'a';
            bytes[offset] = static_cast<uint8_t>(b);
            zm_scan::Block block = zm_scan::load16(bytes);
            // Picks the half that holds the changed byte: offset 11 loads bytes 8 to 15, where it
            // sits at index 3. The lane result still counts from the block's start, so 11 stays
            // the expected position.
            uint64_t w = zm_scan::load8(bytes + (offset & 8));
            unsigned want_at = unsigned(offset);
            struct {
                zm_scan::Lanes lanes;
                uint64_t word;
            } pairs[] = {
                {zm_scan::lanes_zdle_or_xon_xoff(block), zm_scan::zdle_or_xon_xoff(w)},
                {zm_scan::lanes_zdle_or_flow(block), zm_scan::zdle_or_flow(w)},
                {zm_scan::lanes_controls(block), zm_scan::controls(w)},
            };
            for (const auto& p : pairs) {
                unsigned at = zm_scan::first_lane(p.lanes);
                // A result of 16, one past the last lane, means that nothing was flagged.
                EXPECT_EQ(at != 16, p.word != 0) << b << " at " << offset;
                if (p.word != 0) {
                    EXPECT_EQ(at, want_at) << b << " at " << offset;
                }
            }
            uint8_t copy[16];
            zm_scan::store16(copy, block);
            EXPECT_EQ(std::memcmp(copy, bytes, 16), 0);
        }
    }
    for (int a = 0; a < 16; ++a) {
        // Starting at a includes the case of equal positions, where the second store overwrites
        // the first and one flagged byte remains, still at a.
        for (int b = a; b < 16; ++b) {
            uint8_t bytes[16];
            for (uint8_t& x : bytes)
                x = 'x';
            bytes[a] = 0x11;
            bytes[b] = 0x18;
            EXPECT_EQ(zm_scan::first_lane(zm_scan::lanes_zdle_or_xon_xoff(zm_scan::load16(bytes))),
                      unsigned(a));
        }
    }
}

// With a = 2 and b = 5 the answer must be 2; a search from the wrong end of the word would give 5,
// which a single flagged byte cannot reveal.
TEST(Scan, TheFirstOfTwoFlaggedBytesIsFound) {
    for (int a = 0; a < 8; ++a) {
        for (int b = a; b < 8; ++b) {
            uint8_t bytes[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
            bytes[a] = 0x18;
            bytes[b] = 0x93;
            uint64_t f = zm_scan::zdle_or_xon_xoff(zm_scan::load8(bytes));
            EXPECT_EQ(zm_scan::first_flagged(f), unsigned(a)) << a << "," << b;
        }
    }
}

} // namespace
