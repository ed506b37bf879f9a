/*
 * Script calls encode frames and append them to one output buffer; nothing reaches the descriptor
 * until the idle call runs service(). That reads all waiting bytes, parses them into headers,
 * which may run the script's callback and queue more, then writes what the socket and pacing
 * allow. The read and write sides each keep a position into their buffer, so frames may be split
 * across calls at any byte.
 */
#include "receive_peer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "codec.h"
#include "platform/host/clock.h"
#include "platform/machine/idle.h"

namespace {

bool peer_service(void* ctx) {
    return static_cast<ScriptedSender*>(ctx)->service();
}

} // namespace

ScriptedSender::ScriptedSender(int fd) : fd_(fd) {
    // service() reads and writes until a call yields nothing, so a blocking descriptor would stall
    // the one thread.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    idle_register(IdleDevice{peer_service, nullptr, this});
}

ScriptedSender::~ScriptedSender() {
    // Unregister first, so that no idle call can reach this object once it is gone.
    idle_unregister(this);
    if (!closed_) close(fd_);
}

void ScriptedSender::raw(std::string_view bytes) {
    out_.append(bytes);
}

void ScriptedSender::hex_header(uint8_t type, uint32_t position) {
    crc32_ = false;
    out_ += zcodec::hex_header(type, position);
}

void ScriptedSender::hex_header_flags(uint8_t type, uint8_t zf0, uint8_t zf1, uint8_t zf2,
                                      uint8_t zf3) {
    crc32_ = false;
    // Flags travel in reverse, ZF0 last: zf0 = 0x40 alone gives the bytes 00 00 00 40.
    out_ += zcodec::hex_header(type, zcodec::HeaderBytes{{zf3, zf2, zf1, zf0}});
}

void ScriptedSender::bin_header(uint8_t type, uint32_t position, bool crc32) {
    crc32_ = crc32;
    out_ += zcodec::bin_header(type, position, crc32, escape_all);
}

void ScriptedSender::bin_header_flags(uint8_t type, uint8_t zf0, uint8_t zf1, uint8_t zf2,
                                      uint8_t zf3, bool crc32) {
    crc32_ = crc32;
    out_ += zcodec::bin_header(type, zcodec::HeaderBytes{{zf3, zf2, zf1, zf0}}, crc32, escape_all);
}

void ScriptedSender::data(std::string_view bytes, uint8_t end) {
    out_ += zcodec::subpacket(bytes, end, crc32_, escape_all);
}

void ScriptedSender::offer(std::string_view info, uint8_t conversion, uint8_t management,
                           uint8_t zf3) {
    bin_header_flags(4 /* ZFILE */, conversion, management, 0, zf3);
    data(info, 0x6B /* ZCRCW */);
}

void ScriptedSender::stream(uint32_t position, std::string_view bytes, size_t chunk,
                            uint8_t last_end) {
    bin_header(10 /* ZDATA */, position);
    size_t at = 0;
    // The body runs once even for empty input, giving an empty subpacket that carries last_end.
    // 3000 bytes at 1024 give 1024, 1024 and 952. chunk must not be 0, or a non-empty input never
    // advances.
    do {
        size_t n = std::min(chunk, bytes.size() - at);
        bool last = at + n >= bytes.size();
        data(bytes.substr(at, n), last ? last_end : 0x69 /* ZCRCG */);
        at += n;
    } while (at < bytes.size());
}

void ScriptedSender::hang_up() {
    if (closed_) return;
    close(fd_);
    closed_ = true;
}

void ScriptedSender::parse() {
    // A hex header: "**", ZDLE, "B", 14 hex digits; the CR LF after it is left as line bytes.
    for (;;) {
        size_t at = received.find("**\x18"
                                  "B",
                                  parse_pos_);
        if (at == std::string::npos) {
            // The marker is four bytes, so its first three may already be here; the next search
            // starts early enough to find them.
            if (received.size() > 3) parse_pos_ = received.size() - 3;
            return;
        }
        if (received.size() < at + 4 + 14) {
            parse_pos_ = at;
            return;
        }
        uint8_t bytes[7];
        bool good = true;
        for (int i = 0; i < 7; ++i) {
            int hi = zcodec::hex_digit(received[at + 4 + 2 * i]);
            int lo = zcodec::hex_digit(received[at + 5 + 2 * i]);
            if (hi < 0 || lo < 0) good = false;
            bytes[i] = static_cast<uint8_t>((hi << 4) | (lo & 15));
        }
        // After a bad digit or CRC the search resumes just behind the marker, so a good header
        // starting inside the damaged one is still found.
        parse_pos_ = at + 4;
        if (!good || !zcodec::hex_or_bin16_ok(bytes)) continue;
        parse_pos_ = at + 18;
        PeerHeader h{bytes[0], {bytes[1], bytes[2], bytes[3], bytes[4]}, at};
        headers.push_back(h);
        if (on_header) on_header(h);
    }
}

bool ScriptedSender::service() {
    if (closed_) return false;
    bool moved = false;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
        // One stamp per byte keeps the indexes equal to those of received, so a header's offset
        // looks up its arrival time.
        received_at.insert(received_at.end(), static_cast<size_t>(n), clock_now_ns());
        moved = true;
    }
    // Parsing before writing lets answers queued by on_header leave in this same call. The
    // callback may also hang up, hence the closed_ test below.
    if (moved) parse();
    while (out_pos_ < out_.size() && !closed_) {
        size_t room = out_.size() - out_pos_;
        uint64_t now = clock_now_ns();
        if (bytes_per_second != 0) {
            // What is due by now (the clock moves a tick at a time), never a burst after a pause.
            if (now < paced_until_) break;
            if (now - paced_until_ > 100'000'000ull) paced_until_ = now;
            // At 2000 bytes per second and 5 ms behind, 10 + 1 bytes are due. Writing 11 moves
            // paced_until_ on by 5.5 ms, past now, which ends the loop.
            uint64_t due = (now - paced_until_) * bytes_per_second / 1'000'000'000ull + 1;
            if (due < room) room = static_cast<size_t>(due);
        }
        ssize_t n = write(fd_, out_.data() + out_pos_, room);
        // A full socket ends the loop too; out_pos_ keeps the place for the next call.
        if (n <= 0) break;
        out_pos_ += static_cast<size_t>(n);
        if (bytes_per_second != 0)
            paced_until_ += static_cast<uint64_t>(n) * 1'000'000'000ull / bytes_per_second;
        moved = true;
    }
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
        if (hang_up_after_output && !closed_) {
            hang_up();
            moved = true;
        }
    }
    return moved;
}

size_t ScriptedSender::count(char b, size_t from) const {
    size_t n = 0;
    for (size_t i = from; i < received.size(); ++i)
        if (received[i] == b) ++n;
    return n;
}

std::string file_info_text(std::string_view name, uint64_t size, uint32_t mtime) {
    std::string t(name);
    t.push_back('\0');
    t += std::to_string(size);
    char octal[24];
    // An mtime of 8 and size 5 give "5 10 0 0" after the name's NUL. The longest 32-bit value has
    // 11 octal digits, which fits.
    snprintf(octal, sizeof octal, " %o 0 0", mtime);
    t += octal;
    t.push_back('\0');
    return t;
}
