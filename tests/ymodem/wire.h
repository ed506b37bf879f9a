// Building what a peer sends: file-information headers, stamp headers, runs of data blocks.
#pragma once
#include <string>
#include <vector>

#include "peer.h"

constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, SYN = 0x16,
                  CAN = 0x18, SUB = 0x1A;

// name NUL size SP octal-mtime " 0 0" [SP files SP bytes] NUL
inline Bytes info_text(const std::string& name, const std::string& rest) {
    Bytes b(name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), rest.begin(), rest.end());
    b.push_back(0);
    return b;
}

// Blocks numbered from `first`, cutting data into the given lengths (the last one SUB-filled).
inline Bytes data_blocks(const std::string& data, const std::vector<uint16_t>& lengths, bool crc,
                         uint32_t first = 1) {
    Bytes out;
    size_t at = 0;
    uint32_t n = first;
    for (uint16_t len : lengths) {
        std::string part = at < data.size() ? data.substr(at, len) : std::string();
        Bytes blk = make_block(len == 1024 ? STX : SOH, n++, Bytes(part.begin(), part.end()), crc);
        out.insert(out.end(), blk.begin(), blk.end());
        at += len;
    }
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Data that holds none of the bytes a scanning receiver would take for a block start or EOT.
inline std::string quiet_bytes(size_t n, char seed) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (seed + i) % 26);
    return s;
}
