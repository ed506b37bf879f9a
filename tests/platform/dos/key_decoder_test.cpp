// Terminal key bytes to BIOS key words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/key_decoder.h"

namespace {

// Runs terminal byte strings through a fresh KeyDecoder and compares the key words it emits with
// the expected ones. The decoder reports through a plain callback, so results collect in this
// shared vector, which must be emptied before each run. Feeding may leave an Esc undecided; a
// later idle call settles it by elapsed time.
std::vector<uint16_t> got;
void collect(uint16_t key) {
    got.push_back(key);
}

// All bytes arrive at 1000 ns, so by default a trailing Esc has waited exactly ESC_ALONE_NS when
// idle is called.
std::vector<uint16_t> decode(const std::string& bytes, uint64_t settle_ns = ESC_ALONE_NS) {
    got.clear();
    KeyDecoder d{};
    for (char c : bytes)
        key_decoder_feed(&d, static_cast<uint8_t>(c), 1000, collect);
    key_decoder_idle(&d, 1000 + settle_ns, collect);
    return got;
}

TEST(KeyDecoder, KeysAndSequences) {
    struct Case {
        std::string bytes;
        std::vector<uint16_t> keys;
    } cases[] = {
        {"\x03", {0x0003}},
        {"\x18", {0x0018}},
        {" ", {0x0020}},
        {"\x1b", {0x011B}},
        {"\x1b[A", {0x4800}},
        {"\x1b[B\x1b[D", {0x5000, 0x4B00}},
        {"\x1bOP", {0x3B00}},
        {"\x1b[15~", {0x3F00}},
        {"\x1b[1;5C", {0x4D00}},
        {"\x1b\x1b", {0x011B, 0x011B}},
        {"\x1b[Ax", {0x4800, 'x'}},
    };
    // Dropping the first byte keeps Esc out of the failure text; an empty case string would make
    // substr throw.
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.bytes), c.keys) << c.bytes.substr(1);
}

TEST(KeyDecoder, EscWaitsForWhatMayFollow) {
    got.clear();
    KeyDecoder d{};
    key_decoder_feed(&d, 0x1B, 0, collect);
    key_decoder_idle(&d, ESC_ALONE_NS - 1, collect);
    EXPECT_TRUE(got.empty());
    // Arrives 1 ns before the Esc would count as a key.
    key_decoder_feed(&d, '[', ESC_ALONE_NS - 1, collect);
    key_decoder_idle(&d, ESC_ALONE_NS + 5, collect);
    EXPECT_TRUE(got.empty()); // the start of a sequence is never the Esc key
    key_decoder_feed(&d, 'C', ESC_ALONE_NS + 6, collect);
    EXPECT_EQ(got, std::vector<uint16_t>{0x4D00});
}

TEST(KeyDecoder, ExtendedKeysNeverReadAsAbortKeys) {
    for (const char* seq : {"\x1b[A", "\x1b[24~", "\x1bOS", "\x1bx", "\x1b[Z"}) {
        auto keys = decode(seq);
        ASSERT_EQ(keys.size(), 1u) << seq + 1;
        EXPECT_EQ(keys[0] & 0xFF, 0) << seq + 1;
    }
}

} // namespace
