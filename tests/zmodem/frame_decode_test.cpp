// Frame decoding. The tables drive the decoder on bytes at hand (zm_decode_header,
// zm_decode_data): no port, no waiting. The tests on a real port, with bytes written by the test at
// the far end of the line, are about what only a line has: pauses, arrivals, carrier and time.
#include <random>
#include <thread>

#include "platform/host/clock.h"
#include "send_fixture.h"
#include "send_wire.h"

namespace zms {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds headers and data subpackets, whole and damaged, to the frame decoder and checks the result
// code, the decoded bytes, the frame fields and the reported texts. Builder functions put together
// the wire bytes with their own escaping and CRC framing. The FrameBytes tests hand these to the
// decoder directly, while the tests on this fixture write them to the far end of a socket and read
// through `z`. What one read leaves over stays in the receive side for the next, so tests that
// read repeatedly either consume everything or purge. The clock is real unless a test switches it.
class FrameDecode : public PortOnSocket {
  protected:
    // Some cases write the far end from a thread in real time.
    bool virtual_clock() override { return false; }
    // The port fixture has to be up before engine_call_state() prepares the call, so the base
    // SetUp() goes first.
    void SetUp() override {
        PortOnSocket::SetUp();
        engine_call_state();
    }
    void put(const std::string& s) { write_all(peer(), s); }
    void put(const Bytes& b) { write_all(peer(), b.data(), b.size()); }
};

Bytes to_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string_view view(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A subpacket as the other side would build it, every control character escaped (and without
// the XON that a sender puts after ZCRCW: the decoder's part of the wire ends with the CRC).
Bytes subpacket(const Bytes& data, uint8_t end, bool crc32) {
    std::string s;
    for (uint8_t b : data)
        zcodec::put_escaped(s, b, true);
    return to_bytes(s + zcodec::subpacket_end(view(data), end, crc32, true));
}

Bytes bin_header(uint8_t type, uint32_t pos, bool crc32) {
    return to_bytes(zcodec::bin_header(type, pos, crc32, true));
}

using Texts = std::vector<std::string>;

// Copies into strings so that the tests compare the wording and not pointers.
Texts texts_of(const ZmDecodeResult& r) {
    return Texts(r.texts, r.texts + r.text_count);
}

// `a` is taken by value, so the caller's bytes stay unchanged and calls can be nested.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes hex(uint8_t type, uint32_t pos) {
    return to_bytes(hex_header(type, pos));
}

// A full hex ZRPOS 10000 behind a parity-set pad and XON/XOFF between pad, ZDLE and form.
Bytes noisy_pad_rpos() {
    // The two pads and the ZDLE at the front of the hex header are replaced, and the copy resumes
    // at the 'B'. 0xAA is '*' (0x2A) with the top bit set.
    Bytes rpos = hex(ZRPOS, 10000);
    return cat({0xAA, 0x11, 0x18, 0x13}, Bytes(rpos.begin() + 3, rpos.end()));
}

// ZDLE, the end code and the CRC bytes of a subpacket whose decoded data are `kept`.
Bytes end_of(const Bytes& kept, uint8_t end, bool crc32) {
    return to_bytes(zcodec::subpacket_end(view(kept), end, crc32, true));
}

Bytes bad_crc(Bytes h) {
    // Bit 0 plays no part in the escaping test, so a plain byte stays plain and an escaped one
    // stays a valid escape. The header keeps its length and shape, and only the CRC comparison can
    // fail.
    h.back() ^= 0x01;
    return h;
}

// A marker no real wire length can reach; the test replaces it with the size of the row's wire.
constexpr size_t ALL = size_t(-1);

TEST(FrameBytes, Headers) {
    struct Case {
        const char* what;
        Bytes wire;
        uint16_t speed = 0; // as port_baud() reads it: 0 is 115200
        int16_t result;
        uint32_t position = 0;
        uint8_t kind = 0;
        uint8_t crc32 = 0;
        Texts texts = {};
        size_t consumed = ALL; // ALL: the whole wire
        bool carrier_lost = false;
    } cases[] = {
        {.what = "hex ZRINIT: CR and LF taken, the XON left",
         .wire = hex(ZRINIT, 0x27000000),
         .result = ZRINIT,
         .position = 0x27000000,
         .kind = 'B',
         .consumed = hex(ZRINIT, 0x27000000).size() - 1},
        {.what = "binary CRC-32",
         .wire = bin_header(ZDATA, 5120, true),
         .result = ZDATA,
         .position = 5120,
         .kind = 'C',
         .crc32 = 'C'},
        {.what = "binary CRC-16",
         .wire = bin_header(ZRPOS, 70000, false),
         .result = ZRPOS,
         .position = 70000,
         .kind = 'A'},
        {.what = "parity pad, flow control dropped",
         .wire = noisy_pad_rpos(),
         .result = ZRPOS,
         .position = 10000,
         .kind = 'B',
         .consumed = noisy_pad_rpos().size() - 1},
        {.what = "upper-case hex digits refused",
         .wire = Bytes{'*', '*', 0x18, 'B', '0', '1', '0', '0', '0',  '0',
                       '0', '0', '2',  '7', 'F', 'E', 'D', '4', '\r', '\n'},
         .result = ZM_ERROR,
         .position = 0x27000000,
         .kind = 'B',
         .texts = {"Got ERROR\r\n"},
         .consumed = 15},
        {.what = "ZNAK reported",
         .wire = hex(ZNAK, 0),
         .result = ZNAK,
         .kind = 'B',
         .texts = {"Got ZNAK\r\n"},
         .consumed = hex(ZNAK, 0).size() - 1},
        {.what = "ZCAN header",
         .wire = hex(ZCAN, 0),
         .result = ZCAN,
         .kind = 'B',
         .texts = {"Cancelled by remote\r\n"},
         .consumed = hex(ZCAN, 0).size() - 1},
        {.what = "bad CRC-32",
         .wire = bad_crc(bin_header(ZDATA, 0, true)),
         .result = ZM_ERROR,
         .kind = 'C',
         .crc32 = 'C',
         .texts = {"Bad header CRC\r\n", "Got ERROR\r\n"}},
        {.what = "bad CRC-16",
         .wire = bad_crc(bin_header(ZACK, 9, false)),
         .result = ZM_ERROR,
         .position = 9,
         .kind = 'A',
         .texts = {"Bad header CRC\r\n", "Got ERROR\r\n"}},
        {.what = "bad escape in a header",
         .wire = Bytes{'*', 0x18, 'A', 0x18, '!'},
         .result = ZM_ERROR,
         .kind = 'A',
         .texts = {"Got bad escape sequence\r\n", "Got ERROR\r\n"}},
        {.what = "five CAN",
         .wire = Bytes(5, 0x18),
         .result = ZCAN,
         .texts = {"Cancelled by remote\r\n"}},
        {.what = "another byte restarts the CAN count",
         .wire = cat(Bytes{0x18, 0x18, 'x', 0x18, 0x18, 0x18, 0x18}, hex(ZACK, 7)),
         .result = ZACK,
         .position = 7,
         .kind = 'B'},
        {.what = "CAN then ZCRCW",
         .wire = Bytes{0x18, 'k'},
         .result = ZM_ERROR,
         .texts = {"Got ERROR\r\n"}},
        {.what = "pad, ZDLE, CAN counts as a CAN",
         .wire = cat(Bytes{'*', 0x18, 0x18}, Bytes(4, 0x18)),
         .result = ZCAN,
         .texts = {"Cancelled by remote\r\n"}},
        {.what = "CR between pad and ZDLE is garbage",
         .wire = cat(Bytes{'*', '\r'}, hex(ZACK, 3)),
         .result = ZACK,
         .position = 3,
         .kind = 'B'},
        {.what = "unknown form is garbage",
         .wire = cat(Bytes{'*', 0x18, 'D'}, hex(ZACK, 4)),
         .result = ZACK,
         .position = 4,
         .kind = 'B'},
        {.what = "binary header cut short by an end code",
         .wire = Bytes{'*', 0x18, 'A', 0x09, 0x00, 0x18, 'k'},
         .result = GOTCRCW,
         .kind = 'A'},
        {.what = "garbage 2399 at 2400",
         .wire = cat(Bytes(2399, 'x'), hex(ZACK, 0)),
         .speed = 2400,
         .result = ZACK,
         .kind = 'B'},
        {.what = "garbage 2400 at 2400",
         .wire = cat(Bytes(2400, 'x'), hex(ZACK, 0)),
         .speed = 2400,
         .result = ZM_ERROR,
         .texts = {"Garbage count exceeded\r\n"},
         .consumed = 2400},
        {.what = "garbage 65535 at 115200",
         .wire = cat(Bytes(65535, 'x'), hex(ZACK, 0)),
         .result = ZACK,
         .kind = 'B'},
        {.what = "garbage 65536 at 115200",
         .wire = Bytes(65536, 'x'),
         .result = ZM_ERROR,
         .texts = {"Garbage count exceeded\r\n"}},
        {.what = "nothing: time-out",
         .wire = Bytes{},
         .result = ZM_TIMEOUT,
         .texts = {"Time out\r\n"}},
        {.what = "header cut off: time-out",
         .wire = Bytes{'*', '*', 0x18, 'B', '0', '1'},
         .result = ZM_TIMEOUT,
         .kind = 'B',
         .texts = {"Time out\r\n"}},
        {.what = "carrier lost",
         .wire = Bytes{'x', 'y'},
         .result = ZM_CARRIER,
         .texts = {"Lost carrier\r\n"},
         .carrier_lost = true},
    };
    for (const Case& c : cases) {
        ZmFrame f{};
        ZmDecodeResult r =
            zm_decode_header(f, c.wire.data(), c.wire.size(), c.speed, c.carrier_lost);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.consumed, c.consumed == ALL ? c.wire.size() : c.consumed) << c.what;
        EXPECT_EQ(texts_of(r), c.texts) << c.what;
        if (c.kind != 0 && c.result >= 0 && c.result <= 255) { // a header was read
            EXPECT_EQ(f.rx_type, c.result) << c.what;
            EXPECT_EQ(f.rx_header[0] | f.rx_header[1] << 8 | f.rx_header[2] << 16 |
                          uint32_t(f.rx_header[3]) << 24,
                      c.position)
                << c.what;
        }
        EXPECT_EQ(f.rx_position, c.position) << c.what;
        EXPECT_EQ(f.rx_frame_kind, c.kind) << c.what;
        EXPECT_EQ(f.rx_crc32, c.crc32) << c.what;
    }
}

// Headers that follow one another are taken one by one: each call starts where the last stopped.
TEST(FrameBytes, HeadersInARow) {
    // The first call leaves the XON after ZRINIT unread, so the second has to step over it to
    // reach ZFILE, just as the third steps over "noise" to reach ZEOF.
    Bytes wire = cat(cat(hex(ZRINIT, 0x27000000), bin_header(ZFILE, 0, true)),
                     cat(Bytes{'n', 'o', 'i', 's', 'e'}, bin_header(ZEOF, 123, false)));
    ZmFrame f{};
    const uint8_t* p = wire.data();
    size_t left = wire.size();
    const struct {
        uint8_t type;
        uint32_t position;
    } expected[] = {{ZRINIT, 0x27000000u}, {ZFILE, 0u}, {ZEOF, 123u}};
    for (const auto& e : expected) {
        ZmDecodeResult r = zm_decode_header(f, p, left, 0);
        EXPECT_EQ(r.result, e.type);
        EXPECT_EQ(f.rx_position, e.position);
        // `consumed` is the only link between the calls; the decoder is given a new pointer each
        // time and only the frame carries over.
        p += r.consumed;
        left -= r.consumed;
    }
    // Nothing may remain, because a binary header ends with its last CRC byte and has no CR, LF or
    // XON behind it.
    EXPECT_EQ(left, 0u);
}

TEST(FrameBytes, Subpackets) {
    Bytes k1024(1024);
    for (size_t i = 0; i < k1024.size(); ++i)
        k1024[i] = uint8_t(i * 7);
    Bytes k1025 = cat(k1024, {'z'});
    struct Case {
        const char* what;
        uint8_t kind;           // rx_frame_kind of the header before
        uint8_t escape_all = 0; // escaping in effect
        Bytes wire;
        uint16_t max = 1024;
        int16_t result;
        Bytes data = {}; // what the buffer holds after a good subpacket
        Texts texts = {};
        bool carrier_lost = false;
    } cases[] = {
        {.what = "1024 bytes, CRC-16",
         .kind = 'A',
         .wire = subpacket(k1024, ZCRCG, false),
         .result = GOTCRCG,
         .data = k1024},
        {.what = "1024 bytes, CRC-32",
         .kind = 'C',
         .wire = subpacket(k1024, ZCRCG, true),
         .result = GOTCRCG,
         .data = k1024},
        {.what = "1025 bytes, CRC-16",
         .kind = 'A',
         .wire = subpacket(k1025, ZCRCW, false),
         .result = ZM_ERROR,
         .texts = {"Data subpacket too long\r\n"}},
        {.what = "1025 bytes, CRC-32",
         .kind = 'C',
         .wire = subpacket(k1025, ZCRCW, true),
         .result = ZM_ERROR,
         .texts = {"Data subpacket too long\r\n"}},
        {.what = "empty", .kind = 'C', .wire = subpacket({}, ZCRCW, true), .result = GOTCRCW},
        {.what = "after a hex header: CRC-16",
         .kind = 'B',
         .wire = subpacket({'h', 'i'}, ZCRCQ, false),
         .result = GOTCRCQ,
         .data = {'h', 'i'}},
        {.what = "bad CRC",
         .kind = 'B',
         .wire =
             [] {
                 Bytes b = subpacket({'a', 'b'}, ZCRCE, false);
                 b[0] = 'c';
                 return b;
             }(),
         .result = ZM_ERROR,
         .texts = {"Bad data CRC\r\n"}},
        {.what = "five CAN",
         .kind = 'A',
         .wire = Bytes{'a', 0x18, 0x18, 0x18, 0x18, 0x18},
         .result = ZCAN,
         .texts = {"Cancelled by remote\r\n"}},
        {.what = "bad escape",
         .kind = 'A',
         .wire = Bytes{'a', 0x18, '!'},
         .result = ZM_ERROR,
         .texts = {"Got bad escape sequence\r\n", "Bad data subpacket\r\n"}},
        {.what = "cut off: time-out",
         .kind = 'A',
         .wire = Bytes{'a', 'b'},
         .result = ZM_TIMEOUT,
         .texts = {"Time out\r\n"}},
        {.what = "carrier lost",
         .kind = 'A',
         .wire = Bytes{'a', 'b'},
         .result = ZM_CARRIER,
         .texts = {"Lost carrier\r\n"},
         .carrier_lost = true},
        {.what = "escapes and flow control",
         .kind = 'A',
         .wire = cat({0x18, 'l', 0x18, 'm', 0x18, 'M', 0x18, 0x11, 'M', 0x11, 'a', 0x93, 0x0D},
                     end_of({0x7F, 0xFF, 0x0D, 0x0D, 'a', 0x0D}, ZCRCE, false)),
         .result = GOTCRCE,
         .data = {0x7F, 0xFF, 0x0D, 0x0D, 'a', 0x0D}},
        {.what = "bare CR kept",
         .kind = 'A',
         .wire = cat({'a', 0x0D, 'b'}, end_of({'a', 0x0D, 'b'}, ZCRCE, false)),
         .result = GOTCRCE,
         .data = {'a', 0x0D, 'b'}},
        {.what = "bare CR dropped under escape-all",
         .kind = 'C',
         .escape_all = 1,
         .wire = cat({'a', 0x0D, 'b'}, end_of({'a', 'b'}, ZCRCE, true)),
         .result = GOTCRCE,
         .data = {'a', 'b'}},
        {.what = "an end code among the CRC bytes is fed on",
         .kind = 'A',
         // 'x', ZDLE 'i', then ZDLE 'k' where the CRC bytes would be, then the CRC of "x" 'i' 'k'.
         .wire = cat({'x', 0x18, ZCRCG}, end_of({'x', ZCRCG}, ZCRCW, false)),
         .result = GOTCRCW,
         .data = {'x'}},
    };
    for (const Case& c : cases) {
        ZmFrame f{};
        f.rx_frame_kind = c.kind;
        f.escape_all = c.escape_all;
        std::vector<uint8_t> buffer(size_t(c.max) + 1);
        ZmDecodeResult r =
            zm_decode_data(f, c.wire.data(), c.wire.size(), c.max, buffer.data(), c.carrier_lost);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(texts_of(r), c.texts) << c.what;
        if (c.result >= GOTCRCE && c.result <= GOTCRCW) {
            EXPECT_EQ(r.consumed, c.wire.size()) << c.what;
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + f.rx_data_count), c.data) << c.what;
        }
    }
}

// Five CAN spread over more than a second still cancel: a pause between them must not restart the
// count. This needs the real clock, since the writer sleeps in real time.
TEST_F(FrameDecode, CansAddUpAcrossPauses) {
    std::thread writer([fd = peer()] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            write_all(fd, "\x18");
        }
    });
    EXPECT_EQ(zm_get_header(*z), ZCAN);
    // The thread has to be joined before it goes out of scope, or its destructor ends the program.
    writer.join();
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Cancelled by remote\r\n"}));
}

// The byte reader returns data, end codes and errors through one number. ZDLE 'M' gives 0x4D ^
// 0x40 = 0x0D, 'l' and 'm' give 0x7F and 0xFF, and an XON between ZDLE and 'M' is skipped.
// Repeated ZDLE before the 'M' change nothing until the fifth in a row, which reads as a cancel.
TEST_F(FrameDecode, DecodedBytes) {
    struct Case {
        uint8_t escape_all;
        Bytes wire;
        // Wider than a byte so that the data byte 0xFF cannot be confused with a negative error or
        // with an end code.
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
        // Starts each row with an empty receive side, whatever the row before left unread.
        zm_purge_rx(z->frame);
        put(c.wire);
        std::vector<int16_t> got;
        // Asks for exactly as many values as the row expects; one read more would find no bytes
        // and wait for the time-out.
        for (size_t i = 0; i < c.out.size(); ++i)
            got.push_back(zm_read_decoded(*z));
        EXPECT_EQ(got, c.out);
    }
    // Only the last row produces a text. The five CAN row is silent here because the byte reader
    // returns GOTCAN without reporting it.
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Got bad escape sequence\r\n"}));
}

// A wire body of random pieces: plain runs, bare control characters, flow control, escapes with
// flow control or CAN before the escaped byte, ZRUB0/ZRUB1; under escape-all also control
// characters between a ZDLE and its byte. Never a bare ZDLE or a bad escape.
Bytes noisy_body(std::mt19937& rng, bool escape_all, size_t pieces) {
    Bytes w;
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const uint8_t flow[] = {0x11, 0x13, 0x91, 0x93};
    // Draws from 0x00-0x1F and 0x80-0x9F, and draws again on 0x18, since a bare ZDLE would change
    // the meaning of the byte after it.
    auto control = [&] {
        uint8_t c;
        do
            c = uint8_t((rng() & 0x1F) | (rng() & 0x80));
        while (c == 0x18);
        return c;
    };
    // The result lies in 0x40-0x5F or 0xC0-0xDF, so behind a ZDLE it is a valid escape and can
    // never be one of the end codes 'h' to 'k'.
    auto escaped = [&] { return uint8_t(control() ^ 0x40); };
    for (size_t i = 0; i < pieces; ++i) {
        switch (pick(9)) {
        case 0:
        case 1:
        case 2: { // a plain run, often longer than eight bytes
            int n = 1 + pick(40);
            // Covers 0x20 to 0xFF. ZDLE cannot come up, but 0x80-0x9F can, so a run may contain
            // 0x91 and 0x93, which the decoder drops, and control characters that escape-all
            // drops.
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
        // With three CAN added, four 0x18 stand in a row, one short of a cancel. No piece ends in
        // 0x18, so a neighbouring piece cannot lengthen the row.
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
            // Only added under escape-all, where the decoder skips it; without that mode most
            // control characters here would make a bad escape.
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

        wire = cat(body, end_of(decoded, ZCRCQ, crc32));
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
            Bytes data(24, static_cast<uint8_t>('a' + offset));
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
            body = cat(body, end_of(got, ZCRCG, true));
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
    // Fills the read-ahead with 'M'. If the reader later paired the lone ZDLE with one of these
    // old bytes, it would decode 0x0D instead of 0x11.
    put(subpacket(Bytes(16, 'M'), ZCRCW, false));
    ASSERT_EQ(zm_read_data(*z, 1024, buffer), GOTCRCW);
    Bytes data = {'a', 'b', 'c', 0x11, 'd'};
    Bytes wire = subpacket(data, ZCRCW, false);
    // subpacket() escapes the XON: cut right after that ZDLE.
    size_t cut = 4;
    // Confirms the cut: 'a', 'b', 'c' and the ZDLE go out first, and 'Q', the second half of the
    // XON, opens the later part.
    ASSERT_EQ(wire[cut - 1], 0x18);
    put(Bytes(wire.begin(), wire.begin() + long(cut)));
    // Writes after a delay so that the reader runs out of bytes right behind the ZDLE and has to
    // wait. It uses local variables by reference, so it is joined before they go.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        write_all(peer(), wire.data() + cut, wire.size() - cut);
    });
    int16_t r = zm_read_data(*z, 1024, buffer);
    later.join();
    EXPECT_EQ(r, GOTCRCW);
    EXPECT_EQ(Bytes(buffer, buffer + z->frame.rx_data_count), data);
}

// A byte that came in before the hang-up must still be delivered; the loss shows only on the next
// read. The byte reader just returns ZM_CARRIER, and the single text comes from zm_get_header().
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
    // Switched here because the fixture starts on the real clock; the ten seconds then pass
    // without a real wait.
    clock_use_virtual(true);
    // In tenths of a second: 100 is 10 s, and the checks below accept 9.8 to 10.4 s.
    z->call.rx_timeout = 100;
    uint64_t start = clock_now_ns();
    EXPECT_EQ(zm_get_header(*z), ZM_TIMEOUT);
    uint64_t waited = clock_now_ns() - start;
    EXPECT_GE(waited, 9'800'000'000u);
    EXPECT_LE(waited, 10'400'000'000u);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Time out\r\n"}));
}

// The abort flag is looked at before any input is taken. The call reports the operator's cancel,
// sends the cancel sequence to the far end and returns ZCAN, although a good ZACK is waiting.
TEST_F(FrameDecode, PendingAbortCancelsWithoutReading) {
    put(hex_header(ZACK, 0));
    z->call.abort_requested = 1;
    EXPECT_EQ(zm_get_header(*z), ZCAN);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"Cancelled by operator\r\n"}));
    // Ten CAN, twice the five that the decoder above needs to recognise a cancel, followed by ten
    // backspaces.
    Bytes cancel(10, 0x18);
    cancel.insert(cancel.end(), 10, 0x08);
    EXPECT_EQ(line_output(), cancel);
    EXPECT_EQ(zm_rx_ready(z->frame), 1); // the ZACK is still there
}

} // namespace
} // namespace zms
