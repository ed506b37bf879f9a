/*
 * Plays the far end of the line from a list of steps, and builds and parses the blocks that cross
 * it. The script methods only append closures; service(), called through the idle device, runs
 * them in order and retries a step that returned false on its next call. Incoming bytes pile up in
 * received_, where cursor marks how far the script has read, and outgoing ones wait in out_ until
 * the socket takes them.
 */
#include "peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "checks/crc16.h"
#include "platform/host/clock.h"
#include "platform/machine/idle.h"

namespace {
bool peer_service(void* ctx) {
    return static_cast<ScriptPeer*>(ctx)->service();
}
int peer_poll(void* ctx, int* fds, short* events, int max) {
    return static_cast<ScriptPeer*>(ctx)->poll_fds(fds, events, max);
}
constexpr uint64_t TENTH_NS = 100000000;
} // namespace

// The idle device keeps this pointer until the destructor unregisters it, so the object must stay
// at one address.
ScriptPeer::ScriptPeer(int fd) : fd_(fd) {
    idle_register({peer_service, peer_poll, this});
}

ScriptPeer::~ScriptPeer() {
    idle_unregister(this);
    if (!closed_) close(fd_);
}

ScriptPeer& ScriptPeer::then(Step step) {
    steps_.push_back(std::move(step));
    return *this;
}

ScriptPeer& ScriptPeer::send(const Bytes& bytes) {
    // The bytes are captured by copy because the step runs long after the caller's argument is
    // gone.
    return then([bytes](ScriptPeer& p) {
        p.out_.insert(p.out_.end(), bytes.begin(), bytes.end());
        return true;
    });
}

ScriptPeer& ScriptPeer::take(size_t n) {
    return then([n](ScriptPeer& p) {
        // All or nothing: with cursor 3 and n 2 the cursor stays at 3 until five bytes have
        // arrived.
        if (p.received_.size() < p.cursor + n) return false;
        p.cursor += n;
        return true;
    });
}

ScriptPeer& ScriptPeer::take_until(uint8_t b) {
    return then([b](ScriptPeer& p) {
        // Bytes that do not match are consumed even when b is not found, so a retry looks at new
        // bytes only.
        while (p.cursor < p.received_.size()) {
            if (p.received_[p.cursor++] == b) return true;
        }
        return false;
    });
}

ScriptPeer& ScriptPeer::take_frames(size_t n, size_t check_bytes) {
    return then([n, check_bytes](ScriptPeer& p) {
        size_t used = 0;
        std::vector<Frame> f = parse_frames(p.received_, p.cursor, check_bytes, &used);
        if (f.size() < n) return false;
        // Move past exactly n frames.
        size_t at = p.cursor;
        // The parser may have found more than n frames, so its used count would go too far. With a
        // two-byte check a 128-byte block moves the cursor by 133, a 0x16 block by 132, a lone
        // byte by 1.
        for (size_t i = 0; i < n; i++) {
            const Frame& fr = f[i];
            at += fr.block ? 3 + fr.data.size() + (fr.start == 0x16 ? 1 : check_bytes) : 1;
        }
        p.cursor = at;
        return true;
    });
}

ScriptPeer& ScriptPeer::pause_tenths(uint32_t tenths) {
    return then([tenths](ScriptPeer& p) {
        // The time runs from the step's first turn, not from when the script was written; 5 tenths
        // end 500,000,000 ns later.
        if (!p.pausing_) {
            p.pausing_ = true;
            p.pause_until_ = clock_now_ns() + tenths * TENTH_NS;
        }
        if (clock_now_ns() < p.pause_until_) return false;
        p.pausing_ = false;
        return true;
    });
}

ScriptPeer& ScriptPeer::hang_up() {
    return then([](ScriptPeer& p) {
        if (!p.out_.empty()) return false; // let what was queued go first
        close(p.fd_);
        p.closed_ = true;
        return true;
    });
}

// Receive, run steps, then send: an answer can leave in the same call that read the bytes it
// answers.
bool ScriptPeer::service() {
    if (closed_) return false;
    bool moved = false;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        received_.insert(received_.end(), buf, buf + n);
        moved = true;
    }
    while (next_step_ < steps_.size() && steps_[next_step_](*this)) {
        next_step_++;
        moved = true;
        // The descriptor is closed now, so the send loop below must not be reached.
        if (closed_) return true;
    }
    // Emptying the list is what makes done() true; bytes may still be waiting in out_ then.
    if (next_step_ == steps_.size()) {
        steps_.clear();
        next_step_ = 0;
    }
    while (!out_.empty()) {
        // MSG_NOSIGNAL turns a write to a closed line into an error instead of a SIGPIPE that
        // would kill the test.
        ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        out_.erase(out_.begin(), out_.begin() + n);
        moved = true;
    }
    return moved;
}

int ScriptPeer::poll_fds(int* fds, short* events, int max) {
    if (closed_ || max < 1) return 0;
    fds[0] = fd_;
    // POLLOUT is asked for only with output waiting, as a writable socket would otherwise end each
    // poll at once.
    events[0] = static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
    return 1;
}

std::vector<Frame> parse_frames(const Bytes& b, size_t from, size_t check_bytes, size_t* used) {
    std::vector<Frame> frames;
    size_t at = from;
    while (at < b.size()) {
        uint8_t s = b[at];
        Frame f;
        f.start = s;
        if (s != 0x01 && s != 0x02 && s != 0x16) {
            frames.push_back(f);
            at++;
            continue;
        }
        size_t len = s == 0x02 ? 1024 : 128;
        size_t check = s == 0x16 ? 1 : check_bytes;
        if (b.size() < at + 3 + len + check) break;
        f.block = true;
        f.number = b[at + 1];
        // ~ works on int, so without the cast number 1 would be compared with -2 instead of 0xFE.
        f.complement_ok = b[at + 2] == static_cast<uint8_t>(~b[at + 1]);
        f.data.assign(b.begin() + at + 3, b.begin() + at + 3 + len);
        if (check == 1) {
            uint8_t sum = 0;
            for (uint8_t c : f.data)
                sum = static_cast<uint8_t>(sum + c);
            f.check_ok = b[at + 3 + len] == sum;
        } else {
            uint16_t crc = crc16_update(0, f.data.data(), f.data.size());
            f.check_ok = b[at + 3 + len] == (crc >> 8) && b[at + 4 + len] == (crc & 0xFF);
        }
        frames.push_back(f);
        at += 3 + len + check;
    }
    if (used != nullptr) *used = at - from;
    return frames;
}

// Short data is padded with 0x1A and long data cut to the block length. Only the low eight bits of
// number go out, so block 256 is sent as 0 with complement 0xFF.
Bytes make_block(uint8_t start, uint32_t number, const Bytes& data, bool crc) {
    size_t len = start == 0x02 ? 1024 : 128;
    Bytes b{start, static_cast<uint8_t>(number), static_cast<uint8_t>(~number)};
    Bytes d = data;
    d.resize(len, 0x1A);
    b.insert(b.end(), d.begin(), d.end());
    if (crc && start != 0x16) {
        uint16_t c = crc16_update(0, d.data(), d.size());
        b.push_back(static_cast<uint8_t>(c >> 8));
        b.push_back(static_cast<uint8_t>(c));
    } else {
        uint8_t sum = 0;
        for (uint8_t c : d)
            sum = static_cast<uint8_t>(sum + c);
        b.push_back(sum);
    }
    return b;
}

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
