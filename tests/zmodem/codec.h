// The tests' own ZMODEM codec: bitwise CRCs, escaping, headers and subpackets, written apart from
// the engine's table-driven CRCs and frame layer so that a fault there cannot hide in both ends.
// Every scripted peer and frame test builds and checks its frames with these.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zcodec {

constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t XON = 0x11;
constexpr uint32_t CRC32_GOOD = 0xDEBB20E3u; // CRC-32 over bytes and their CRC, not complemented

// CRC-16/XMODEM, one bit at a time.
inline uint16_t crc16(const uint8_t* p, size_t n, uint16_t crc = 0) {
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// CRC-32 of IEEE 802.3, one bit at a time; the caller complements the final value to send it.
inline uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

inline const uint8_t* bytes_of(std::string_view s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// The four header bytes ZP0..ZP3 from a position (ZP0 least significant) and back.
struct HeaderBytes {
    uint8_t b[4] = {};
};
inline HeaderBytes position_bytes(uint32_t v) {
    return {{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 24)}};
}
inline uint32_t position_of(const uint8_t b[4]) {
    return b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
// ZF0 is the fourth header byte: flags in the position form put ZF0 in the high byte.
inline uint32_t flags(uint8_t zf0, uint8_t zf1 = 0, uint8_t zf2 = 0, uint8_t zf3 = 0) {
    return uint32_t{zf3} | uint32_t{zf2} << 8 | uint32_t{zf1} << 16 | uint32_t{zf0} << 24;
}

// A sender's escaping: ZDLE, DLE, XON, XOFF and CR (each also with bit 7) always, every other
// control character too when escape_all is set.
inline void put_escaped(std::string& out, uint8_t b, bool escape_all = false) {
    bool control = (b & 0x60) == 0;
    uint8_t low = b & 0x7F;
    bool always = b == ZDLE || low == 0x10 || low == 0x11 || low == 0x13 || low == 0x0D;
    if (control && (always || escape_all)) {
        out.push_back(static_cast<char>(ZDLE));
        out.push_back(static_cast<char>(b ^ 0x40));
    } else {
        out.push_back(static_cast<char>(b));
    }
}

// The CRC bytes that follow `covered` on the line, before escaping: CRC-16 high byte first, CRC-32
// complemented and least significant byte first.
inline std::string crc_trailer(std::string_view covered, bool crc32_form) {
    std::string t;
    if (crc32_form) {
        uint32_t crc = ~crc32(bytes_of(covered), covered.size());
        for (int i = 0; i < 4; ++i)
            t.push_back(static_cast<char>(crc >> (8 * i)));
    } else {
        uint16_t crc = crc16(bytes_of(covered), covered.size());
        t.push_back(static_cast<char>(crc >> 8));
        t.push_back(static_cast<char>(crc));
    }
    return t;
}

// "**", ZDLE, "B", type, four bytes and CRC-16 as lower-case hex, CR LF, and XON unless the
// header is a ZACK (3) or ZFIN (8).
inline std::string hex_header(uint8_t type, HeaderBytes h) {
    uint8_t body[5] = {type, h.b[0], h.b[1], h.b[2], h.b[3]};
    char text[40];
    std::snprintf(text, sizeof text,
                  "**\x18"
                  "B%02x%02x%02x%02x%02x%04x\r\n",
                  body[0], body[1], body[2], body[3], body[4], crc16(body, 5));
    std::string s = text;
    if (type != 3 && type != 8) s.push_back(static_cast<char>(XON));
    return s;
}
inline std::string hex_header(uint8_t type, uint32_t position) {
    return hex_header(type, position_bytes(position));
}

// "*", ZDLE, "A" or "C", then type, four bytes and their CRC trailer, escaped.
inline std::string bin_header(uint8_t type, HeaderBytes h, bool crc32_form,
                              bool escape_all = false) {
    const char body[5] = {static_cast<char>(type), static_cast<char>(h.b[0]),
                          static_cast<char>(h.b[1]), static_cast<char>(h.b[2]),
                          static_cast<char>(h.b[3])};
    std::string covered(body, 5);
    std::string s = "*\x18";
    s.push_back(crc32_form ? 'C' : 'A');
    for (char b : covered + crc_trailer(covered, crc32_form))
        put_escaped(s, static_cast<uint8_t>(b), escape_all);
    return s;
}
inline std::string bin_header(uint8_t type, uint32_t position, bool crc32_form,
                              bool escape_all = false) {
    return bin_header(type, position_bytes(position), crc32_form, escape_all);
}

// What ends a subpacket whose escaped data went before: ZDLE, the end code, and the CRC trailer
// of the data and end code, escaped.
inline std::string subpacket_end(std::string_view data, uint8_t end, bool crc32_form,
                                 bool escape_all = false) {
    std::string covered(data);
    covered.push_back(static_cast<char>(end));
    std::string s = {static_cast<char>(ZDLE), static_cast<char>(end)};
    for (char b : crc_trailer(covered, crc32_form))
        put_escaped(s, static_cast<uint8_t>(b), escape_all);
    return s;
}

// The data escaped and their subpacket end; XON after ZCRCW, as a sender puts it.
inline std::string subpacket(std::string_view data, uint8_t end, bool crc32_form,
                             bool escape_all = false) {
    std::string s;
    s.reserve(data.size() + data.size() / 8 + 8);
    for (char c : data)
        put_escaped(s, static_cast<uint8_t>(c), escape_all);
    s += subpacket_end(data, end, crc32_form, escape_all);
    if (end == 0x6B) s.push_back(static_cast<char>(XON));
    return s;
}

// What the byte after a ZDLE stands for: a data byte, 0x100 | the end code for "h" to "k", or -1
// for a pair no sender makes.
inline int unescape(uint8_t after) {
    if (after >= 'h' && after <= 'k') return 0x100 | after;
    if (after == 'l') return 0x7F;
    if (after == 'm') return 0xFF;
    if ((after & 0x60) == 0x40) return after ^ 0x40;
    return -1;
}

// One lower-case hex digit's value, or -1.
inline int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Header checks over type, four bytes and the CRC bytes in the order they came.
inline bool hex_or_bin16_ok(const uint8_t seven[7]) {
    return crc16(seven, 7) == 0;
}
inline bool bin32_ok(const uint8_t nine[9]) {
    return crc32(nine, 9) == CRC32_GOOD;
}

// A subpacket's check over its data and end code (`covered`) and the CRC bytes that came after.
inline bool subpacket_ok(std::string_view covered, const uint8_t* crc, bool crc32_form) {
    std::string want = crc_trailer(covered, crc32_form);
    return std::string_view(reinterpret_cast<const char*>(crc), want.size()) == want;
}

} // namespace zcodec
