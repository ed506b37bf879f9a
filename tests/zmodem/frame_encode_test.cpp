// Frame encoding on a real port: the bytes that reach the other end of the line.
#include <poll.h>

#include <random>

#include "send_fixture.h"
#include "send_wire.h"

namespace zms {
namespace {

using Bytes = std::vector<uint8_t>;

class FrameEncode : public PortOnSocket {
  protected:
    // Everything the engine put on the line, once it has been quiet for a moment.
    Bytes sent() {
        zm_flush_tx();
        return line_output();
    }
};

struct EscapeCase {
    uint8_t escape_all = 0;
    uint8_t last_sent;
    Bytes in;
    Bytes out;
};

const EscapeCase escape_cases[] = {
    {.last_sent = 0x40, .in = {0x0D}, .out = {0x18, 0x4D}},
    {.last_sent = 0x40, .in = {0x41, 0x0D}, .out = {0x41, 0x0D}},
    {.last_sent = 0x40, .in = {0x40, 0x8D}, .out = {0x40, 0x18, 0xCD}},
    {.last_sent = 0xC0, .in = {0x0D}, .out = {0x18, 0x4D}},
    {.last_sent = 0x41, .in = {0x0D, 0x8D}, .out = {0x0D, 0x8D}},
    {.last_sent = 0x20, .in = {0x18}, .out = {0x18, 0x58}},
    {.last_sent = 0x20, .in = {0x98, 0x7F, 0xFF, 0x20}, .out = {0x98, 0x7F, 0xFF, 0x20}},
    {.last_sent = 0x20, .in = {0x10, 0x11, 0x13}, .out = {0x18, 0x50, 0x18, 0x51, 0x18, 0x53}},
    {.last_sent = 0x20, .in = {0x90, 0x91, 0x93}, .out = {0x18, 0xD0, 0x18, 0xD1, 0x18, 0xD3}},
    {.last_sent = 0x20,
     .in = {0x00, 0x01, 0x1F, 0x81, 0x9F},
     .out = {0x00, 0x01, 0x1F, 0x81, 0x9F}},
    {.escape_all = 1, .last_sent = 0x20, .in = {0x00}, .out = {0x18, 0x40}},
    {.escape_all = 1, .last_sent = 0x20, .in = {0x81}, .out = {0x18, 0xC1}},
    {.escape_all = 1,
     .last_sent = 0x20,
     .in = {0x0D, 0x98, 0x7F, 0xFF},
     .out = {0x18, 0x4D, 0x18, 0xD8, 0x7F, 0xFF}},
};

TEST_F(FrameEncode, EscapingByteByByte) {
    for (const EscapeCase& c : escape_cases) {
        z->frame.escape_all = c.escape_all;
        z->frame.last_sent = c.last_sent;
        for (uint8_t b : c.in)
            zm_put_escaped(z->frame, b);
        EXPECT_EQ(sent(), c.out) << "case starting " << int(c.in[0]);
        EXPECT_EQ(z->frame.last_sent, c.out.back());
    }
}

// The bulk path of a subpacket escapes exactly as the byte path does.
TEST_F(FrameEncode, EscapingInsideSubpackets) {
    for (const EscapeCase& c : escape_cases) {
        z->frame.escape_all = c.escape_all;
        z->frame.last_sent = c.last_sent;
        z->frame.tx_header_crc32 = 0;
        zm_send_data(z->frame, ZCRCG, uint16_t(c.in.size()), c.in.data());
        Bytes out = sent();
        ASSERT_GE(out.size(), c.out.size() + 4);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.out.size())), c.out);
        EXPECT_EQ(out[c.out.size()], ZDLE);
        EXPECT_EQ(out[c.out.size() + 1], ZCRCG);
    }
}

// Long subpackets of every kind of byte (plain runs, CR after at signs, each escaped value and its
// neighbours) go out exactly as the byte path sends them, in both escaping modes.
TEST_F(FrameEncode, BulkEscapingAgreesWithTheBytePath) {
    std::mt19937 rng(11);
    const Bytes special[] = {{0x0D}, {0x8D}, {0x40, 0x0D}, {0xC0, 0x8D}, {0x40, 0x8D, 0x0D},
                             {0x10}, {0x11}, {0x12},       {0x13},       {0x90},
                             {0x91}, {0x92}, {0x93},       {0x18},       {0x98},
                             {0x00}, {0x9F}, {0x7F},       {0xFF}};
    for (int round = 0; round < 16; ++round) {
        uint8_t all = round & 1;
        Bytes data;
        size_t length = 1 + rng() % 1200;
        while (data.size() < length) {
            if (rng() % 3 == 0) {
                const Bytes& s = special[rng() % std::size(special)];
                data.insert(data.end(), s.begin(), s.end());
            } else {
                size_t run = 1 + rng() % 30;
                for (size_t k = 0; k < run; ++k)
                    data.push_back(uint8_t(0x20 + rng() % 0x60));
            }
        }
        data.resize(length);
        uint8_t first_last = rng() % 2 ? 0x40 : 0x20;

        z->frame.escape_all = all;
        z->frame.last_sent = first_last;
        for (uint8_t b : data)
            zm_put_escaped(z->frame, b);
        Bytes bytewise = sent();

        z->frame.last_sent = first_last;
        z->frame.tx_header_crc32 = 0;
        zm_send_data(z->frame, ZCRCG, uint16_t(data.size()), data.data());
        Bytes bulk = sent();
        ASSERT_GE(bulk.size(), bytewise.size() + 2) << "round " << round;
        EXPECT_EQ(Bytes(bulk.begin(), bulk.begin() + long(bytewise.size())), bytewise)
            << "round " << round;
        EXPECT_EQ(bulk[bytewise.size()], ZDLE);
        EXPECT_EQ(bulk[bytewise.size() + 1], ZCRCG);
    }
}

// Every byte value at every offset of a word, after a plain byte and after an at sign: the bulk
// path escapes exactly as the byte path does, wherever in the word the byte falls.
TEST_F(FrameEncode, EveryByteAtEveryOffsetOfAWord) {
    for (uint8_t all : {uint8_t{0}, uint8_t{1}}) {
        // In groups of 32 values: a frame the test leaves unread stays within what the line
        // queues for a peer that is not reading yet (two ticks at 115200 bit/s).
        for (int offset = 0; offset < 12; ++offset) {
            for (int group = 0; group < 256; group += 32) {
                Bytes bytewise, data;
                z->frame.escape_all = all;
                z->frame.last_sent = 0x20;
                for (int b = group; b < group + 32; ++b) {
                    Bytes run(24, 'q');
                    run[size_t(offset)] = uint8_t(b);
                    if (offset > 0) run[size_t(offset) - 1] = (b & 1) ? '@' : 'q';
                    data.insert(data.end(), run.begin(), run.end());
                }
                for (uint8_t b : data)
                    zm_put_escaped(z->frame, b);
                bytewise = sent();
                z->frame.last_sent = 0x20;
                z->frame.tx_header_crc32 = 0;
                zm_send_data(z->frame, ZCRCG, uint16_t(data.size()), data.data());
                Bytes bulk = sent();
                ASSERT_GE(bulk.size(), bytewise.size() + 2);
                EXPECT_EQ(Bytes(bulk.begin(), bulk.begin() + long(bytewise.size())), bytewise)
                    << "offset " << offset << " escape-all " << int(all) << " group " << group;
            }
        }
    }
}

// The carriage-return rule looks at the last byte sent, also across the subpacket's inner chunks
// and across the raw ZDLE and end code, which are not escaped bytes.
TEST_F(FrameEncode, AtSignRuleCrossesChunksButNotRawBytes) {
    Bytes data(1025, 'x');
    data[1023] = '@';
    data[1024] = 0x0D;
    z->frame.escape_all = 0;
    z->frame.last_sent = 0x20;
    z->frame.tx_header_crc32 = 1;
    zm_send_data(z->frame, ZCRCE, uint16_t(data.size()), data.data());
    Bytes out = sent();
    ASSERT_GE(out.size(), 1027u);
    EXPECT_EQ(out[1023], '@');
    EXPECT_EQ(out[1024], 0x18);
    EXPECT_EQ(out[1025], 0x4D);
    EXPECT_EQ(out[1026], ZDLE);
    EXPECT_EQ(out[1027], ZCRCE);
}

TEST_F(FrameEncode, HexHeaders) {
    struct Case {
        uint8_t type;
        Bytes header;
        std::string text;
    } cases[] = {
        {ZRINIT,
         {0, 0, 0, 0x27},
         "**\x18"
         "B0100000027fed4\r\n\x11"},
        {ZRQINIT,
         {0, 0, 0, 0},
         "**\x18"
         "B00000000000000\r\n\x11"},
        {ZFIN,
         {0, 0, 0, 0},
         "**\x18"
         "B0800000000022d\r\n"},
        {ZACK, {1, 2, 3, 4}, hex_header(ZACK, 0x04030201)},
        {ZRPOS, {0x10, 0x27, 0, 0}, hex_header(ZRPOS, 10000)},
    };
    for (const Case& c : cases) {
        std::memcpy(z->frame.tx_header, c.header.data(), 4);
        z->frame.tx_header_crc32 = 1;
        zm_send_hex_header(z->frame, c.type);
        EXPECT_EQ(sent(), Bytes(c.text.begin(), c.text.end())) << int(c.type);
        EXPECT_EQ(z->frame.tx_header_crc32, 0);
    }
}

TEST_F(FrameEncode, BinaryHeaders) {
    std::memset(z->frame.tx_header, 0, 4);
    z->frame.escape_all = 0;
    z->frame.tx_crc32 = 0;
    zm_send_bin_header(z->frame, ZFILE);
    EXPECT_EQ(sent(), (Bytes{0x2A, 0x18, 0x41, 0x04, 0, 0, 0, 0, 0x89, 0x06}));
    EXPECT_EQ(z->frame.tx_header_crc32, 0);

    z->frame.tx_crc32 = 1;
    zm_send_bin_header(z->frame, ZDATA);
    EXPECT_EQ(sent(), (Bytes{0x2A, 0x18, 0x43, 0x0A, 0, 0, 0, 0, 0xBC, 0xEF, 0x92, 0x8C}));
    EXPECT_EQ(z->frame.tx_header_crc32, 1);

    // Under escape-all the two high control bytes of the CRC are escaped too.
    z->frame.escape_all = 1;
    zm_send_bin_header(z->frame, ZDATA);
    EXPECT_EQ(sent(), (Bytes{0x2A, 0x18, 0x43, 0x18, 0x4A, 0x18, 0x40, 0x18, 0x40, 0x18, 0x40, 0x18,
                             0x40, 0xBC, 0xEF, 0x18, 0xD2, 0x18, 0xCC}));
}

TEST_F(FrameEncode, SubpacketsFollowTheLastHeadersCrcKind) {
    auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    std::memset(z->frame.tx_header, 0, 4);
    z->frame.tx_crc32 = 1;
    zm_send_hex_header(z->frame, ZSINIT); // a hex header: its subpackets carry CRC-16
    sent();
    zm_send_data(z->frame, ZCRCW, 0, nullptr);
    EXPECT_EQ(sent(), bytes(zcodec::subpacket("", ZCRCW, false)));

    zm_send_bin_header(z->frame, ZDATA); // CRC-32 header: four CRC bytes, low first
    sent();
    const uint8_t data[] = {'a', 'b', 'c'};
    zm_send_data(z->frame, ZCRCG, 3, data);
    EXPECT_EQ(sent(), bytes(zcodec::subpacket("abc", ZCRCG, true)));
}

TEST_F(FrameEncode, HexDigitsAndRawBytes) {
    zm_put_hex(0xA5);
    zm_put_hex(0x0F);
    zm_put_raw(0x18);
    EXPECT_EQ(sent(), (Bytes{'a', '5', '0', 'f', 0x18}));
}

TEST_F(FrameEncode, CancelSequence) {
    Bytes filler(400, 'x'); // what the line queues ahead of a peer that reads only at the end
    port_put_bytes(filler.data(), filler.size());
    zm_send_cancel();
    Bytes out = sent();
    ASSERT_GE(out.size(), 20u);
    Bytes tail(out.end() - 20, out.end());
    Bytes expect(10, 0x18);
    expect.insert(expect.end(), 10, 0x08);
    EXPECT_EQ(tail, expect);
    EXPECT_LE(out.size(), filler.size() + 20);
}

TEST_F(FrameEncode, FlushReturnsWhenTheCarrierIsGone) {
    hang_up();
    Bytes filler(6000, 'x');
    port_put_bytes(filler.data(), filler.size());
    zm_flush_tx(); // must not hang
    EXPECT_EQ(port_tx_empty(), 1);
}

} // namespace
} // namespace zms
