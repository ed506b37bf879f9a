// A scripted ZMODEM sender for receiver tests. It owns the far end of a socket pair whose near end
// is the receiver's COM port, and runs inside the emulated machine's idle call: each time the
// receiver waits, the peer reads what the receiver sent, hands every complete hex header to the
// script, and writes what the script queued. Everything runs on the test's one thread, so a script
// is deterministic under the virtual clock (which only moves while neither side has bytes to move).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct PeerHeader {
    uint8_t type;
    uint8_t b[4]; // ZP0..ZP3 (ZF3..ZF0)
    uint32_t position() const {
        return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    }
    uint8_t zf0() const { return b[3]; }
    size_t offset; // where it started in ScriptedSender::received
};

class ScriptedSender {
  public:
    explicit ScriptedSender(int fd); // the far end; made non-blocking
    ~ScriptedSender();
    ScriptedSender(const ScriptedSender&) = delete;
    ScriptedSender& operator=(const ScriptedSender&) = delete;

    // Called for every hex header the receiver sends, in order (after it was appended to headers).
    std::function<void(const PeerHeader&)> on_header;
    std::vector<PeerHeader> headers;
    std::string received;              // every byte the receiver put on the line
    std::vector<uint64_t> received_at; // clock_now_ns() when each of them was read
    bool escape_all = false;           // escape every control character in what is sent
    uint32_t bytes_per_second = 0;     // what is queued goes out at this rate (0: at once)

    void raw(std::string_view bytes);
    void hex_header(uint8_t type, uint32_t position = 0);
    void hex_header_flags(uint8_t type, uint8_t zf0, uint8_t zf1 = 0, uint8_t zf2 = 0,
                          uint8_t zf3 = 0);
    void bin_header(uint8_t type, uint32_t position = 0, bool crc32 = true);
    void bin_header_flags(uint8_t type, uint8_t zf0, uint8_t zf1, uint8_t zf2, uint8_t zf3,
                          bool crc32 = true);
    // A data subpacket; its CRC kind follows the header sent last, as a sender's does.
    void data(std::string_view bytes, uint8_t end);
    // ZFILE (binary, CRC-32) and its file-information text, ended by ZCRCW.
    void offer(std::string_view info, uint8_t conversion = 1, uint8_t management = 0,
               uint8_t zf3 = 0);
    // ZDATA at `position` with `bytes` cut into subpackets of `chunk` bytes; the last ends with
    // `last_end`, the others with ZCRCG.
    void stream(uint32_t position, std::string_view bytes, size_t chunk = 1024,
                uint8_t last_end = 0x68 /* ZCRCE */);
    void hang_up();                    // closes the far end: the receiver sees its carrier drop
    bool hang_up_after_output = false; // hang up once everything queued has been written

    // Runs from the idle call; true when a byte moved.
    bool service();
    size_t pending_output() const { return out_.size() - out_pos_; }
    // How many times byte b occurs in received from `from` on.
    size_t count(char b, size_t from = 0) const;

  private:
    void parse();
    int fd_;
    std::string out_;
    size_t out_pos_ = 0;
    size_t parse_pos_ = 0;
    bool closed_ = false;
    bool crc32_ = false;       // the kind of the header sent last
    uint64_t paced_until_ = 0; // with bytes_per_second: when the next bytes may go
};

// The file-information text: name, NUL, size, octal seconds since 1970, mode, serial, NUL.
std::string file_info_text(std::string_view name, uint64_t size, uint32_t mtime);
