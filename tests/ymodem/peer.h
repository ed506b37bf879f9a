// A scripted peer on the far end of a socket pair, run by the idle call in the engine's own thread
// so that it answers at once in virtual time, and a parser for what the engine put on the line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class ScriptPeer {
  public:
    using Step = std::function<bool(ScriptPeer&)>; // true when done

    explicit ScriptPeer(int fd);
    ~ScriptPeer();
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    ScriptPeer& send(const Bytes& bytes);
    ScriptPeer& send(uint8_t byte) { return send(Bytes{byte}); }
    // Waits until n more bytes have come after the cursor, then moves the cursor past them.
    ScriptPeer& take(size_t n);
    // Moves the cursor past the next occurrence of b, waiting for it.
    ScriptPeer& take_until(uint8_t b);
    // Waits until what follows the cursor holds n whole frames (see parse_frames), takes them.
    ScriptPeer& take_frames(size_t n, size_t check_bytes);
    // Waits for the given virtual time.
    ScriptPeer& pause_tenths(uint32_t tenths);
    // Hangs up: the engine sees its carrier drop.
    ScriptPeer& hang_up();
    ScriptPeer& then(Step step);
    // From inside a step: queue bytes to send now.
    void queue(const Bytes& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

    bool done() const { return steps_.empty(); }
    size_t steps_left() const { return steps_.size(); }
    const Bytes& received() const { return received_; }
    size_t cursor = 0;

    // Used by the idle device.
    bool service();
    int poll_fds(int* fds, short* events, int max);

  private:
    int fd_;
    bool closed_ = false;
    Bytes received_;
    Bytes out_;
    std::vector<Step> steps_;
    size_t next_step_ = 0;
    uint64_t pause_until_ = 0;
    bool pausing_ = false;
};

// One unit of what a sender puts on the line: a block, or a single other byte.
struct Frame {
    uint8_t start = 0; // SOH, STX, SYN, or the byte itself for other bytes
    bool block = false;
    uint8_t number = 0;
    bool complement_ok = false;
    Bytes data;
    bool check_ok = false;
};
// Splits bytes into frames; blocks carry check_bytes (2 CRC-16, 1 sum; SYN blocks always 1).
// Stops before an incomplete block; *used (when given) tells how many bytes were parsed.
std::vector<Frame> parse_frames(const Bytes& bytes, size_t from, size_t check_bytes,
                                size_t* used = nullptr);

// A block as a sender would put it out.
Bytes make_block(uint8_t start, uint32_t number, const Bytes& data, bool crc);
Bytes bytes_of(const std::string& s);
