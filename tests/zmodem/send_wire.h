// Test side of the wire for the sender's tests: the far end of the socket pair, serviced from the
// emulated machine's idle call. It reads what the engine sent and checks it with the tests' own
// codec, and a script (a coroutine, script_task.h) waits on it for bytes, headers and subpackets,
// each wait bounded in virtual time.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <coroutine>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "codec.h"
#include "platform/host/clock.h"
#include "platform/machine/idle.h"
#include "script_task.h"

namespace zms {

using zcodec::flags;
using zcodec::hex_header;

struct Header {
    int type = -1; // -1: none (time-out or end of line)
    char form = 0; // 'A', 'B', 'C'
    uint8_t p[4] = {};
    bool crc_ok = false;
    uint32_t pos() const { return zcodec::position_of(p); }
};

struct Sub {
    bool ok = false; // complete and CRC good
    int end = 0;     // 'h', 'i', 'j', 'k'
    std::vector<uint8_t> data;
};

class Wire {
  public:
    explicit Wire(int fd) : fd_(fd) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        idle_register(IdleDevice{service_of, nullptr, this});
    }
    ~Wire() { idle_unregister(this); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Queued, and written as the line takes it.
    void send(const std::string& s) { out_ += s; }
    void send_hex(uint8_t type, uint32_t v) { send(hex_header(type, v)); }
    // Closes the far end: the engine sees its carrier drop.
    void hang_up() {
        if (closed_) return;
        ::close(fd_);
        closed_ = true;
    }
    bool closed() const { return closed_; }

    // One byte, or -1 after timeout_ms of silence or at the end of the line.
    struct ByteWait {
        Wire& w;
        int timeout_ms;
        bool keep; // peek: leave the byte for the next read
        bool await_ready() const { return !w.buf_.empty() || w.ended(); }
        void await_suspend(std::coroutine_handle<> h) {
            w.waiter_ = h;
            w.deadline_ = clock_now_ns() + uint64_t(timeout_ms) * 1'000'000u;
        }
        int await_resume() {
            if (w.buf_.empty()) return -1;
            int c = w.buf_.front();
            if (!keep) {
                w.buf_.pop_front();
                w.raw_.push_back(uint8_t(c));
            }
            return c;
        }
    };
    ByteWait get(int timeout_ms = 5000) { return ByteWait{*this, timeout_ms, false}; }
    ByteWait peek(int timeout_ms) { return ByteWait{*this, timeout_ms, true}; }

    // Next header of any form; bytes before it are kept in skipped().
    Task<Header> header(int timeout_ms = 5000) {
        for (;;) {
            int c = co_await get(timeout_ms);
            if (c < 0) co_return Header{};
            if (c != '*') {
                skipped_.push_back(uint8_t(c));
                continue;
            }
            while ((c = co_await get(timeout_ms)) == '*') {
            }
            if (c != zcodec::ZDLE) {
                if (c < 0) co_return Header{};
                skipped_.push_back(uint8_t(c));
                continue;
            }
            c = co_await get(timeout_ms);
            if (c == 'B') co_return co_await hex_body(timeout_ms);
            if (c == 'A' || c == 'C') co_return co_await bin_body(char(c), timeout_ms);
            if (c < 0) co_return Header{};
        }
    }

    // A data subpacket after a header of the given form ('C' = CRC-32).
    Task<Sub> sub(char form, int timeout_ms = 5000) {
        Sub s;
        std::string covered;
        for (;;) {
            int c = co_await unescaped(timeout_ms);
            if (c < 0) co_return s;
            covered.push_back(char(c));
            if (c >= 0x100) {
                s.end = c & 0xFF;
                break;
            }
            s.data.push_back(uint8_t(c));
        }
        int n = form == 'C' ? 4 : 2;
        uint8_t crc[4];
        for (int i = 0; i < n; ++i) {
            int c = co_await unescaped(timeout_ms);
            if (c < 0 || c >= 0x100) co_return s;
            crc[i] = uint8_t(c);
        }
        s.ok = zcodec::subpacket_ok(covered, crc, form == 'C');
        co_return s;
    }

    // Everything read so far, raw, and the bytes the header hunt passed over.
    const std::vector<uint8_t>& raw() const { return raw_; }
    std::vector<uint8_t>& skipped() { return skipped_; }

    // From the idle call: moves bytes both ways and continues a script whose wait is over.
    bool service() {
        bool moved = false;
        char tmp[4096];
        while (!closed_ && !eof_) {
            ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n == 0) eof_ = true;
            if (n <= 0) break;
            buf_.insert(buf_.end(), tmp, tmp + n);
            moved = true;
        }
        moved |= flush();
        if (waiter_ && (!buf_.empty() || ended() || clock_now_ns() >= deadline_)) {
            std::coroutine_handle<> h = std::exchange(waiter_, {});
            h.resume();
            flush();
            moved = true;
        }
        return moved;
    }

  private:
    static bool service_of(void* ctx) { return static_cast<Wire*>(ctx)->service(); }
    bool ended() const { return closed_ || eof_; }

    bool flush() {
        bool moved = false;
        while (!closed_ && out_pos_ < out_.size()) {
            ssize_t n = ::write(fd_, out_.data() + out_pos_, out_.size() - out_pos_);
            if (n <= 0) break;
            out_pos_ += size_t(n);
            moved = true;
        }
        if (out_pos_ == out_.size()) {
            out_.clear();
            out_pos_ = 0;
        }
        return moved;
    }

    // A data byte, 0x100 | end code after ZDLE, or -1; flow-control bytes are dropped.
    Task<int> unescaped(int timeout_ms) {
        for (;;) {
            int c = co_await get(timeout_ms);
            if (c < 0) co_return -1;
            if ((c & 0x7F) == 0x11 || (c & 0x7F) == 0x13) continue;
            if (c != zcodec::ZDLE) co_return c;
            c = co_await get(timeout_ms);
            if (c < 0) co_return -1;
            co_return zcodec::unescape(uint8_t(c));
        }
    }

    Task<Header> hex_body(int timeout_ms) {
        Header h;
        h.form = 'B';
        uint8_t b[7];
        for (int i = 0; i < 7; ++i) {
            int hi = zcodec::hex_digit(co_await get(timeout_ms));
            int lo = zcodec::hex_digit(co_await get(timeout_ms));
            if (hi < 0 || lo < 0) co_return h;
            b[i] = uint8_t(hi << 4 | lo);
        }
        h.type = b[0];
        std::memcpy(h.p, b + 1, 4);
        h.crc_ok = zcodec::hex_or_bin16_ok(b);
        // The line end after a hex header (its XON, if any, is dropped like any flow byte).
        if (co_await peek(100) == '\r') {
            co_await get();
            if (co_await peek(100) == '\n') co_await get();
        }
        co_return h;
    }

    Task<Header> bin_body(char form, int timeout_ms) {
        Header h;
        h.form = form;
        int n = form == 'C' ? 9 : 7;
        uint8_t b[9];
        for (int i = 0; i < n; ++i) {
            int c = co_await unescaped(timeout_ms);
            if (c < 0 || c >= 0x100) co_return h;
            b[i] = uint8_t(c);
        }
        h.type = b[0];
        std::memcpy(h.p, b + 1, 4);
        h.crc_ok = form == 'C' ? zcodec::bin32_ok(b) : zcodec::hex_or_bin16_ok(b);
        co_return h;
    }

    int fd_;
    bool closed_ = false;
    bool eof_ = false;
    std::deque<uint8_t> buf_;
    std::string out_;
    size_t out_pos_ = 0;
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> skipped_;
    std::coroutine_handle<> waiter_;
    uint64_t deadline_ = 0;
};

} // namespace zms
