// Test side of the wire for the sender's tests: an independent ZMODEM codec (bitwise CRCs, its own
// unescaping) that reads what the engine sent from a socket and writes scripted answers.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace zms {

inline uint16_t bit_crc16(const uint8_t* p, size_t n, uint16_t crc = 0) {
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline uint32_t bit_crc32(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

inline std::string hex_header(uint8_t type, uint32_t pos_or_flags) {
    uint8_t b[5] = {type, uint8_t(pos_or_flags), uint8_t(pos_or_flags >> 8),
                    uint8_t(pos_or_flags >> 16), uint8_t(pos_or_flags >> 24)};
    uint16_t crc = bit_crc16(b, 5);
    char text[40];
    std::snprintf(text, sizeof text,
                  "**\x18"
                  "B%02x%02x%02x%02x%02x%04x\r\n",
                  b[0], b[1], b[2], b[3], b[4], crc);
    std::string s = text;
    if (type != 3 && type != 8) s += '\x11';
    return s;
}

// ZF0 is the fourth header byte: flags go in the high byte of the position form.
inline uint32_t flags(uint8_t zf0, uint8_t zf1 = 0, uint8_t zf2 = 0, uint8_t zf3 = 0) {
    return uint32_t(zf3) | uint32_t(zf2) << 8 | uint32_t(zf1) << 16 | uint32_t(zf0) << 24;
}

struct Header {
    int type = -1; // -1: none (time-out or end of line)
    char form = 0; // 'A', 'B', 'C'
    uint8_t p[4] = {};
    bool crc_ok = false;
    uint32_t pos() const { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
};

struct Sub {
    bool ok = false; // complete and CRC good
    int end = 0;     // 'h', 'i', 'j', 'k'
    std::vector<uint8_t> data;
};

class Wire {
  public:
    explicit Wire(int fd) : fd_(fd) {}

    void send(const std::string& s) { send(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    void send(const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w <= 0) return;
            p += w;
            n -= size_t(w);
        }
    }
    void send_hex(uint8_t type, uint32_t v) { send(hex_header(type, v)); }

    // One byte, or -1 after timeout_ms of silence or at the end of the line.
    int get(int timeout_ms = 5000) {
        if (buf_.empty() && !fill(timeout_ms)) return -1;
        int c = buf_.front();
        buf_.pop_front();
        raw_.push_back(uint8_t(c));
        return c;
    }

    // Next header of any form; bytes before it are kept in skipped().
    Header header(int timeout_ms = 5000) {
        Header h;
        for (;;) {
            int c = get(timeout_ms);
            if (c < 0) return h;
            if (c != '*') {
                skipped_.push_back(uint8_t(c));
                continue;
            }
            while ((c = get(timeout_ms)) == '*') {
            }
            if (c != 0x18) {
                skipped_.push_back(uint8_t(c));
                continue;
            }
            c = get(timeout_ms);
            if (c == 'B') return hex_body(timeout_ms);
            if (c == 'A' || c == 'C') return bin_body(char(c), timeout_ms);
        }
    }

    // A data subpacket after a header of the given form ('C' = CRC-32).
    Sub sub(char form, int timeout_ms = 5000) {
        Sub s;
        std::vector<uint8_t> all;
        for (;;) {
            int c = unescaped(timeout_ms);
            if (c < 0) return s;
            if (c >= 0x100) {
                s.end = c & 0xFF;
                all.push_back(uint8_t(c));
                break;
            }
            s.data.push_back(uint8_t(c));
            all.push_back(uint8_t(c));
        }
        int n = form == 'C' ? 4 : 2;
        uint8_t crc[4];
        for (int i = 0; i < n; ++i) {
            int c = unescaped(timeout_ms);
            if (c < 0 || c >= 0x100) return s;
            crc[i] = uint8_t(c);
        }
        if (form == 'C') {
            uint32_t v = ~bit_crc32(all.data(), all.size());
            s.ok = crc[0] == uint8_t(v) && crc[1] == uint8_t(v >> 8) &&
                   crc[2] == uint8_t(v >> 16) && crc[3] == uint8_t(v >> 24);
        } else {
            uint16_t v = bit_crc16(all.data(), all.size());
            s.ok = crc[0] == uint8_t(v >> 8) && crc[1] == uint8_t(v);
        }
        return s;
    }

    // Everything read so far, raw, and the bytes the header hunt passed over.
    const std::vector<uint8_t>& raw() const { return raw_; }
    std::vector<uint8_t>& skipped() { return skipped_; }

  private:
    int peek(int timeout_ms) {
        if (buf_.empty() && !fill(timeout_ms)) return -1;
        return buf_.front();
    }

    bool fill(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        uint8_t tmp[4096];
        ssize_t n = ::read(fd_, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf_.insert(buf_.end(), tmp, tmp + n);
        return true;
    }

    // A data byte, 0x100 | end code after ZDLE, or -1.
    int unescaped(int timeout_ms) {
        for (;;) {
            int c = get(timeout_ms);
            if (c < 0) return -1;
            if (c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93) continue;
            if (c != 0x18) return c;
            c = get(timeout_ms);
            if (c < 0) return -1;
            if (c >= 'h' && c <= 'k') return 0x100 | c;
            if (c == 'l') return 0x7F;
            if (c == 'm') return 0xFF;
            return c ^ 0x40;
        }
    }

    Header hex_body(int timeout_ms) {
        Header h;
        h.form = 'B';
        uint8_t b[7];
        for (int i = 0; i < 7; ++i) {
            char d[3] = {0, 0, 0};
            for (int k = 0; k < 2; ++k) {
                int c = get(timeout_ms);
                if (c < 0) return h;
                d[k] = char(c);
            }
            b[i] = uint8_t(std::strtoul(d, nullptr, 16));
        }
        h.type = b[0];
        std::memcpy(h.p, b + 1, 4);
        h.crc_ok = bit_crc16(b, 7) == 0;
        // The line end after a hex header (its XON, if any, is dropped like any flow byte).
        if (peek(100) == '\r') {
            get();
            if (peek(100) == '\n') get();
        }
        return h;
    }

    Header bin_body(char form, int timeout_ms) {
        Header h;
        h.form = form;
        int n = form == 'C' ? 9 : 7;
        uint8_t b[9];
        for (int i = 0; i < n; ++i) {
            int c = unescaped(timeout_ms);
            if (c < 0 || c >= 0x100) return h;
            b[i] = uint8_t(c);
        }
        h.type = b[0];
        std::memcpy(h.p, b + 1, 4);
        h.crc_ok = form == 'C' ? bit_crc32(b, 9) == 0xDEBB20E3u : bit_crc16(b, 7) == 0;
        return h;
    }

    int fd_;
    std::deque<uint8_t> buf_;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> skipped_;
};

} // namespace zms
