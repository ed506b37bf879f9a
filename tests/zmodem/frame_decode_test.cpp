// Frame decoding on a real port: bytes written by the test at the far end of the line.
#include <random>
#include <thread>

#include "platform/host/clock.h"
#include "send_fixture.h"
#include "send_wire.h"

namespace zms {
namespace {

using Bytes = std::vector<uint8_t>;

class FrameDecode : public PortOnSocket {
  protected:
    void SetUp() override {
        PortOnSocket::SetUp();
        engine_call_state();
    }
    void put(const std::string& s) { Wire(peer()).send(s); }
    void put(const Bytes& b) { Wire(peer()).send(b.data(), b.size()); }
};

Bytes to_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A subpacket as the other side would build it, every control character escaped.
Bytes subpacket(const Bytes& data, uint8_t end, bool crc32) {
    Bytes all = data;
    all.push_back(end);
    Bytes crc;
    if (crc32) {
        uint32_t c = ~bit_crc32(all.data(), all.size());
        for (int i = 0; i < 4; ++i)
            crc.push_back(uint8_t(c >> (8 * i)));
    } else {
        uint16_t c = bit_crc16(all.data(), all.size());
        crc = {uint8_t(c >> 8), uint8_t(c)};
    }
    Bytes out;
    auto esc = [&](uint8_t b) {
        if ((b & 0x60) == 0) {
            out.push_back(0x18);
            out.push_back(b ^ 0x40);
        } else {
            out.push_back(b);
        }
    };
    for (uint8_t b : data)
        esc(b);
    out.push_back(0x18);
    out.push_back(end);
    for (uint8_t b : crc)
        esc(b);
    return out;
}

Bytes bin_header(uint8_t type, uint32_t pos, bool crc32) {
    Bytes body = {type, uint8_t(pos), uint8_t(pos >> 8), uint8_t(pos >> 16), uint8_t(pos >> 24)};
    Bytes out = {'*', 0x18, uint8_t(crc32 ? 'C' : 'A')};
    Bytes crc;
    if (crc32) {
        uint32_t c = ~bit_crc32(body.data(), 5);
        for (int i = 0; i < 4; ++i)
            crc.push_back(uint8_t(c >> (8 * i)));
    } else {
        uint16_t c = bit_crc16(body.data(), 5);
        crc = {uint8_t(c >> 8), uint8_t(c)};
    }
    for (Bytes* part : {&body, &crc}) {
        for (uint8_t b : *part) {
            if ((b & 0x60) == 0) {
                out.push_back(0x18);
                out.push_back(b ^ 0x40);
            } else {
                out.push_back(b);
            }
        }
    }
    return out;
}

TEST_F(FrameDecode, HexZrinitLeavesTheXon) {
    put("**\x18"
        "B0100000027fed4\r\n\x11");
    EXPECT_EQ(zm_get_header(*z), ZRINIT);
    EXPECT_EQ(Bytes(z->frame.rx_header, z->frame.rx_header + 4), (Bytes{0, 0, 0, 0x27}));
    EXPECT_EQ(z->frame.rx_position, 0x27000000u);
    EXPECT_EQ(z->frame.rx_frame_kind, 'B');
    EXPECT_EQ(z->frame.rx_crc32, 0);
    EXPECT_EQ(zm_read_byte_timeout(*z, 10), 0x11);
    EXPECT_TRUE(reports.texts.empty());
}

TEST_F(FrameDecode, HeaderForms) {
    struct Case {
        Bytes wire;
        int16_t result;
        uint32_t position;
        uint8_t kind;
        std::vector<std::string> texts;
    } cases[] = {
        {bin_header(ZDATA, 5120, true), ZDATA, 5120, 'C', {}},
        {bin_header(ZRPOS, 70000, false), ZRPOS, 70000, 'A', {}},
        // Parity-set pad, and XON/XOFF between pad, ZDLE and the form character.
        {Bytes{0xAA, 0x11, 0x18, 0x13, 'B', '0', '9', '1', '0', '2', '7', '0', '0', '0', '0'},
         0,
         0,
         0,
         {}},
        // Upper-case hex digits are refused.
        {Bytes{'*', '*', 0x18, 'B', '0', '1', '0', '0', '0',  '0',
               '0', '0', '2',  '7', 'F', 'E', 'D', '4', '\r', '\n'},
         ZM_ERROR,
         0x27000000,
         'B',
         {"Got ERROR\r\n"}},
        // A ZNAK is reported.
        {to_bytes(hex_header(ZNAK, 0)), ZNAK, 0, 'B', {"Got ZNAK\r\n"}},
        // A ZCAN header is the other side's cancel.
        {to_bytes(hex_header(ZCAN, 0)), ZCAN, 0, 'B', {"Cancelled by remote\r\n"}},
    };
    // Fix up the parity case: a full hex ZRPOS 10000 behind the AA/XON/XOFF prefix.
    std::string rpos = hex_header(ZRPOS, 10000);
    cases[2].wire = {0xAA, 0x11, 0x18, 0x13};
    cases[2].wire.insert(cases[2].wire.end(), rpos.begin() + 3, rpos.end());
    cases[2].result = ZRPOS;
    cases[2].position = 10000;
    cases[2].kind = 'B';
    for (const Case& c : cases) {
        reports.texts.clear();
        zm_purge_rx(z->frame);
        put(c.wire);
        EXPECT_EQ(zm_get_header(*z), c.result) << int(c.result);
        EXPECT_EQ(z->frame.rx_position, c.position);
        EXPECT_EQ(z->frame.rx_frame_kind, c.kind);
        EXPECT_EQ(reports.texts, c.texts);
    }
}

TEST_F(FrameDecode, BadBinary32HeaderCrc) {
    Bytes h = bin_header(ZDATA, 0, true);
    h.back() ^= 0x01;
    put(h);
    EXPECT_EQ(zm_get_header(*z), ZM_ERROR);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Bad header CRC\r\n", "Got ERROR\r\n"}));
    EXPECT_EQ(z->frame.rx_crc32, 'C');
}

TEST_F(FrameDecode, FiveCansCancel) {
    put(Bytes(5, 0x18));
    EXPECT_EQ(zm_get_header(*z), ZCAN);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Cancelled by remote\r\n"}));
}

TEST_F(FrameDecode, CansAddUpAcrossPauses) {
    std::thread writer([fd = peer()] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            Wire(fd).send("\x18");
        }
    });
    EXPECT_EQ(zm_get_header(*z), ZCAN);
    writer.join();
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Cancelled by remote\r\n"}));
}

TEST_F(FrameDecode, AnotherByteRestartsTheCanCount) {
    put(std::string("\x18\x18x\x18\x18\x18\x18") + hex_header(ZACK, 7));
    EXPECT_EQ(zm_get_header(*z), ZACK);
    EXPECT_EQ(z->frame.rx_position, 7u);
}

TEST_F(FrameDecode, CanFollowedByZcrcwIsAnError) {
    put("\x18k");
    EXPECT_EQ(zm_get_header(*z), ZM_ERROR);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Got ERROR\r\n"}));
}

TEST_F(FrameDecode, GarbageBudgetAt2400) {
    port_set_line(2400, 8, 0, 1);
    for (size_t garbage : {size_t(2399), size_t(2400)}) {
        reports.texts.clear();
        zm_purge_rx(z->frame);
        std::string wire(garbage, 'x');
        wire += hex_header(ZACK, 0);
        put(wire);
        if (garbage == 2399) {
            EXPECT_EQ(zm_get_header(*z), ZACK);
            EXPECT_TRUE(reports.texts.empty());
        } else {
            EXPECT_EQ(zm_get_header(*z), ZM_ERROR);
            EXPECT_EQ(reports.texts, (std::vector<std::string>{"Garbage count exceeded\r\n"}));
        }
    }
}

TEST_F(FrameDecode, GarbageBudgetAt115200Is65536) {
    put(std::string(65535, 'x') + hex_header(ZACK, 0));
    EXPECT_EQ(zm_get_header(*z), ZACK);
    put(std::string(65536, 'x'));
    EXPECT_EQ(zm_get_header(*z), ZM_ERROR);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Garbage count exceeded\r\n"}));
}

TEST_F(FrameDecode, DecodedBytes) {
    struct Case {
        uint8_t escape_all;
        Bytes wire;
        std::vector<int16_t> out;
    } cases[] = {
        {0, {0x18, 'l', 0x18, 'm', 0x18, 'M', 0x18, 0x11, 'M'}, {0x7F, 0xFF, 0x0D, 0x0D}},
        {0, {0x11, 'a', 0x13, 0x91, 0x93, 'b'}, {'a', 'b'}},
        {0, {0x0D, 0x01}, {0x0D, 0x01}},
        {1, {0x0D, 0x01, 'c', 0x18, 0x0D, 'M'}, {'c', 0x0D}},
        {0, {0x18, 'h', 0x18, 'i', 0x18, 'j', 0x18, 'k'}, {GOTCRCE, GOTCRCG, GOTCRCQ, GOTCRCW}},
        {0, {0x18, 0x18, 0x18, 0x18, 0x18}, {GOTCAN}},
        {0, {0x18, 0x18, 0x18, 'M'}, {0x0D}},
        {0, {0x18, '!'}, {ZM_ERROR}},
    };
    for (const Case& c : cases) {
        z->frame.escape_all = c.escape_all;
        zm_purge_rx(z->frame);
        put(c.wire);
        std::vector<int16_t> got;
        for (size_t i = 0; i < c.out.size(); ++i)
            got.push_back(zm_read_decoded(*z));
        EXPECT_EQ(got, c.out);
    }
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Got bad escape sequence\r\n"}));
}

TEST_F(FrameDecode, SubpacketOfNAndNPlusOneBytes) {
    for (bool crc32 : {false, true}) {
        z->frame.rx_frame_kind = crc32 ? 'C' : 'A';
        Bytes data(1024);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 7);
        uint8_t buffer[1025];
        reports.texts.clear();
        put(subpacket(data, ZCRCG, crc32));
        EXPECT_EQ(zm_read_data(*z, 1024, buffer), GOTCRCG);
        EXPECT_EQ(z->frame.rx_data_count, 1024);
        EXPECT_EQ(Bytes(buffer, buffer + 1024), data);

        data.push_back('z');
        put(subpacket(data, ZCRCW, crc32));
        EXPECT_EQ(zm_read_data(*z, 1024, buffer), ZM_ERROR);
        EXPECT_EQ(reports.texts, (std::vector<std::string>{"Data subpacket too long\r\n"}));
        zm_purge_rx(z->frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        zm_purge_rx(z->frame);
    }
}

TEST_F(FrameDecode, SubpacketEdges) {
    uint8_t buffer[1025];
    z->frame.rx_frame_kind = 'C';
    put(subpacket({}, ZCRCW, true));
    EXPECT_EQ(zm_read_data(*z, 1024, buffer), GOTCRCW);
    EXPECT_EQ(z->frame.rx_data_count, 0);

    z->frame.rx_frame_kind = 'B'; // after a hex header: CRC-16
    Bytes bad = subpacket({'a', 'b'}, ZCRCE, false);
    bad[0] = 'c';
    put(bad);
    EXPECT_EQ(zm_read_data(*z, 1024, buffer), ZM_ERROR);

    put(Bytes{'a', 0x18, 0x18, 0x18, 0x18, 0x18});
    EXPECT_EQ(zm_read_data(*z, 1024, buffer), ZCAN);
    EXPECT_EQ(reports.texts,
              (std::vector<std::string>{"Bad data CRC\r\n", "Cancelled by remote\r\n"}));

    // A bare CR inside a subpacket: stored normally, dropped as noise under escape-all.
    for (uint8_t all : {0, 1}) {
        z->frame.escape_all = all;
        // 'a', CR, 'b', then ZDLE, the end and the CRC of the bytes the reader keeps.
        Bytes expect = all ? Bytes{'a', 'b'} : Bytes{'a', 0x0D, 'b'};
        Bytes raw = {'a', 0x0D, 'b', 0x18, ZCRCE};
        Bytes withend = expect;
        withend.push_back(ZCRCE);
        uint16_t c = bit_crc16(withend.data(), withend.size());
        for (uint8_t b : {uint8_t(c >> 8), uint8_t(c)}) {
            if ((b & 0x60) == 0) {
                raw.push_back(0x18);
                raw.push_back(b ^ 0x40);
            } else {
                raw.push_back(b);
            }
        }
        put(raw);
        EXPECT_EQ(zm_read_data(*z, 1024, buffer), GOTCRCE);
        EXPECT_EQ(Bytes(buffer, buffer + z->frame.rx_data_count), expect);
    }
}

// A wire body of random pieces: plain runs, bare control characters, flow control, escapes with
// flow control or CAN before the escaped byte, ZRUB0/ZRUB1; under escape-all also control
// characters between a ZDLE and its byte. Never a bare ZDLE or a bad escape.
Bytes noisy_body(std::mt19937& rng, bool escape_all, size_t pieces) {
    Bytes w;
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const uint8_t flow[] = {0x11, 0x13, 0x91, 0x93};
    auto control = [&] {
        uint8_t c;
        do
            c = uint8_t((rng() & 0x1F) | (rng() & 0x80));
        while (c == 0x18);
        return c;
    };
    auto escaped = [&] { return uint8_t(control() ^ 0x40); };
    for (size_t i = 0; i < pieces; ++i) {
        switch (pick(9)) {
        case 0:
        case 1:
        case 2: { // a plain run, often longer than eight bytes
            int n = 1 + pick(40);
            for (int k = 0; k < n; ++k)
                w.push_back(uint8_t(0x20 + pick(224)));
            break;
        }
        case 3:
            w.push_back(control());
            break;
        case 4:
            w.push_back(flow[pick(4)]);
            break;
        case 5:
            w.push_back(0x18);
            w.push_back(escaped());
            break;
        case 6:
            w.push_back(0x18);
            w.push_back(pick(2) ? 'l' : 'm');
            break;
        case 7: // ZDLE, flow control or up to three CAN, then the escaped byte
            w.push_back(0x18);
            if (pick(2))
                w.push_back(flow[pick(4)]);
            else
                w.insert(w.end(), size_t(1 + pick(3)), 0x18);
            w.push_back(escaped());
            break;
        case 8:
            w.push_back(0x18);
            if (escape_all) w.push_back(control());
            w.push_back(escaped());
            break;
        }
    }
    return w;
}

// The subpacket reader against the byte-wise decoder on the same wire, for bodies that straddle
// the read-ahead's refills at every kind of byte, both escaping modes and both CRC kinds, with
// limits below, at and above the decoded length.
TEST_F(FrameDecode, SubpacketReaderAgreesWithTheByteDecoder) {
    std::mt19937 rng(5);
    std::vector<uint8_t> room(30001);
    uint8_t* buffer = room.data();
    for (int round = 0; round < 60; ++round) {
        bool escape_all = round & 1;
        bool crc32 = round & 2;
        z->frame.escape_all = escape_all;
        z->frame.rx_frame_kind = crc32 ? 'C' : 'A';
        // Some bodies span several fills of the read-ahead.
        Bytes body = noisy_body(rng, escape_all, 20 + rng() % (round % 3 == 0 ? 3000 : 400));

        // The reference: the same body read byte by byte, ended by ZDLE "h".
        Bytes wire = body;
        wire.push_back(0x18);
        wire.push_back(ZCRCE);
        put(wire);
        Bytes decoded;
        for (;;) {
            int16_t r = zm_read_decoded(*z);
            ASSERT_FALSE(r < 0 || r == GOTCAN) << "round " << round;
            if (r == GOTCRCE) break;
            decoded.push_back(uint8_t(r));
        }
        ASSERT_LE(decoded.size(), 30000u);

        Bytes all = decoded;
        all.push_back(ZCRCQ);
        Bytes crc;
        if (crc32) {
            uint32_t c = ~bit_crc32(all.data(), all.size());
            for (int i = 0; i < 4; ++i)
                crc.push_back(uint8_t(c >> (8 * i)));
        } else {
            uint16_t c = bit_crc16(all.data(), all.size());
            crc = {uint8_t(c >> 8), uint8_t(c)};
        }
        wire = body;
        wire.push_back(0x18);
        wire.push_back(ZCRCQ);
        for (uint8_t b : crc) {
            if ((b & 0x60) == 0) {
                wire.push_back(0x18);
                wire.push_back(b ^ 0x40);
            } else {
                wire.push_back(b);
            }
        }
        const uint16_t limits[] = {uint16_t(decoded.size()), uint16_t(decoded.size() + 1),
                                   uint16_t(decoded.size() / 2), 30000};
        uint16_t max = limits[round / 4 % 4];
        reports.texts.clear();
        put(wire);
        int16_t r = zm_read_data(*z, max, buffer);
        if (decoded.size() > max) {
            EXPECT_EQ(r, ZM_ERROR) << "round " << round;
            EXPECT_EQ(Bytes(buffer, buffer + max + 1),
                      Bytes(decoded.begin(), decoded.begin() + max + 1));
            EXPECT_EQ(reports.texts, (std::vector<std::string>{"Data subpacket too long\r\n"}));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            zm_purge_rx(z->frame);
            continue;
        }
        EXPECT_EQ(r, GOTCRCQ) << "round " << round;
        EXPECT_EQ(Bytes(buffer, buffer + z->frame.rx_data_count), decoded) << "round " << round;
        EXPECT_TRUE(reports.texts.empty());
        EXPECT_EQ(zm_rx_ready(z->frame), 0);
    }
}

// Every byte value at every offset of a word, as a sender that escapes only what it must puts it
// on the line: bare control characters are data, bare XON and XOFF are dropped, an escaped byte is
// decoded wherever it falls. Many subpackets in one arrival, so runs also cross the read-ahead's
// end at shifting places.
TEST_F(FrameDecode, EveryByteAtEveryOffsetOfAWord) {
    z->frame.rx_frame_kind = 'C';
    z->frame.escape_all = 0;
    uint8_t buffer[65];
    for (int offset = 0; offset < 16; ++offset) {
        Bytes wire;
        std::vector<Bytes> expected;
        for (int b = 0; b < 256; ++b) {
            Bytes data(24, 'a' + offset);
            data[size_t(offset)] = uint8_t(b);
            Bytes body;
            Bytes got;
            for (uint8_t x : data) {
                if (x == 0x18 || (x & 0x7D) == 0x11) {
                    body.push_back(0x18);
                    body.push_back(x ^ 0x40);
                } else {
                    body.push_back(x);
                }
                got.push_back(x);
            }
            // A bare XON before the byte and a bare XOFF after it: both dropped.
            body.insert(body.begin() + offset, 0x11);
            body.push_back(0x93);
            Bytes all = got;
            all.push_back(ZCRCG);
            uint32_t c = ~bit_crc32(all.data(), all.size());
            body.push_back(0x18);
            body.push_back(ZCRCG);
            for (int i = 0; i < 4; ++i) {
                uint8_t x = uint8_t(c >> (8 * i));
                if ((x & 0x60) == 0) {
                    body.push_back(0x18);
                    body.push_back(x ^ 0x40);
                } else {
                    body.push_back(x);
                }
            }
            wire.insert(wire.end(), body.begin(), body.end());
            expected.push_back(got);
        }
        put(wire);
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(zm_read_data(*z, 64, buffer), GOTCRCG) << b << " at " << offset;
            ASSERT_EQ(Bytes(buffer, buffer + z->frame.rx_data_count), expected[size_t(b)])
                << b << " at " << offset;
        }
        EXPECT_EQ(zm_rx_ready(z->frame), 0);
    }
}

// A ZDLE that arrives alone: the reader waits for the byte after it and decodes the pair, even
// where the read-ahead still holds, just after the ZDLE, an earlier byte that would make a pair.
TEST_F(FrameDecode, EscapeSplitAcrossArrivals) {
    z->frame.rx_frame_kind = 'A';
    uint8_t buffer[1025];
    put(subpacket(Bytes(16, 'M'), ZCRCW, false));
    ASSERT_EQ(zm_read_data(*z, 1024, buffer), GOTCRCW);
    Bytes data = {'a', 'b', 'c', 0x11, 'd'};
    Bytes wire = subpacket(data, ZCRCW, false);
    // subpacket() escapes the XON: cut right after that ZDLE.
    size_t cut = 4;
    ASSERT_EQ(wire[cut - 1], 0x18);
    put(Bytes(wire.begin(), wire.begin() + long(cut)));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Wire(peer()).send(wire.data() + cut, wire.size() - cut);
    });
    int16_t r = zm_read_data(*z, 1024, buffer);
    later.join();
    EXPECT_EQ(r, GOTCRCW);
    EXPECT_EQ(Bytes(buffer, buffer + z->frame.rx_data_count), data);
}

TEST_F(FrameDecode, BinaryHeaderCutShortBySubpacketEnd) {
    put(Bytes{'*', 0x18, 'A', 0x09, 0x00, 0x18, 'k'});
    EXPECT_EQ(zm_get_header(*z), GOTCRCW);
}

TEST_F(FrameDecode, WaitingByteIsTakenAfterCarrierLoss) {
    put(Bytes{'q'});
    hang_up();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Let the line see both the byte and the hang-up before reading.
    EXPECT_EQ(zm_read_byte_timeout(*z, 20), 'q');
    EXPECT_EQ(zm_read_byte_timeout(*z, 20), ZM_CARRIER);
    EXPECT_EQ(zm_get_header(*z), ZM_CARRIER);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Lost carrier\r\n"}));
}

TEST_F(FrameDecode, TimeOutOnTheVirtualClock) {
    clock_use_virtual(true);
    z->call.rx_timeout = 100;
    uint64_t start = clock_now_ns();
    EXPECT_EQ(zm_get_header(*z), ZM_TIMEOUT);
    uint64_t waited = clock_now_ns() - start;
    EXPECT_GE(waited, 9'800'000'000u);
    EXPECT_LE(waited, 10'400'000'000u);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Time out\r\n"}));
}

TEST_F(FrameDecode, PendingAbortCancelsWithoutReading) {
    put(hex_header(ZACK, 0));
    z->call.abort_requested = 1;
    EXPECT_EQ(zm_get_header(*z), ZCAN);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Cancelled by operator\r\n"}));
    Bytes cancel(10, 0x18);
    cancel.insert(cancel.end(), 10, 0x08);
    EXPECT_EQ(line_output(), cancel);
    EXPECT_EQ(zm_rx_ready(z->frame), 1); // the ZACK is still there
}

} // namespace
} // namespace zms
