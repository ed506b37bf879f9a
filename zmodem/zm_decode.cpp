// Frame decoding: byte reads with time-outs, ZDLE decoding, the header hunt, data subpackets.
//
// The port is read in bulk into the context's read-ahead; the subpacket reader copies runs of
// plain bytes straight out of it, so a byte costs one test on its way to the caller's buffer.
#include <array>
#include <cstring>

#include "checks/crc16.h"
#include "checks/crc32.h"
#include "kernel/kernel.h"
#include "kernel/timer.h"
#include "serial/port.h"
#include "zmodem/zm_context.h"
#include "zmodem/zm_decode_wide.h"
#include "zmodem/zm_frame.h"
#include "zmodem/zm_scan.h"

// The hunt's budget is port_baud() + W bytes in a 16-bit count that runs down to 0, so a start of 0
// allows 65536. With W = 0 the budget is ten seconds of line time at every speed up to 57600 bit/s
// (speed bytes at speed / 10 bytes a second) and the full 65536 at 115200, where port_baud() reads
// 0: the fastest line, which has the most data in flight after a position request. Any other W
// either wraps the count at 57600 (W > 7935 makes 57600 + W a tiny budget) or cuts the 115200
// budget from 65536 bytes to W.
const uint16_t ZM_GARBAGE_WINDOW = 0;

uint16_t zm_garbage_budget() {
    return static_cast<uint16_t>(port_baud() + ZM_GARBAGE_WINDOW);
}

namespace {

inline bool ahead_waiting(const ZmFrame& f) {
    return f.rx_ahead_pos < f.rx_ahead_len;
}

// Takes whatever the port has waiting into the (empty) read-ahead; true when it holds a byte.
inline bool refill(ZmFrame& f) {
    if (ahead_waiting(f)) return true;
    f.rx_ahead_pos = 0;
    f.rx_ahead_len = static_cast<uint16_t>(port_get_bytes(f.rx_ahead, ZM_RX_AHEAD));
    return f.rx_ahead_len != 0;
}

// The line as the decoder reads it: bytes come through the frame's read-ahead, refilled without
// waiting, and wait() waits for the next one when none is there. PortLine is the engine's own:
// the port, with the call's timer, time-out, abort flag and progress callback. BytesLine is a run
// of bytes at hand (zm_decode_header, zm_decode_data): nothing waits, nothing touches a port.
struct PortLine {
    ZmodemContext& z;
    ZmFrame& f;

    bool refill() { return ::refill(f); }
    int16_t wait(uint16_t tenths) {
        TimerHandle timer = z.call.timer;
        if (timer != nullptr) timer_set(timer, tenths);
        for (;;) {
            if (refill()) return f.rx_ahead[f.rx_ahead_pos++];
            if (!port_carrier()) return ZM_CARRIER;
            task_yield();
            // The operator's stop ends the wait as its time-out would; the header and subpacket
            // readers then report the stop, not a time-out.
            if (kernel_stop_requested()) {
                z.call.abort_requested = 1;
                return ZM_TIMEOUT;
            }
            // Without a timer a wait ends at once instead of dereferencing the null handle.
            if (timer == nullptr || timer_expired(timer)) {
                if (refill()) return f.rx_ahead[f.rx_ahead_pos++];
                return ZM_TIMEOUT;
            }
        }
    }
    uint16_t rx_timeout() const { return z.call.rx_timeout; }
    bool abort_requested() const { return z.call.abort_requested != 0; }
    template <size_t N> void report(const ZmText<N>& message) { zm_report(z.call, message); }
    uint16_t garbage_start() const { return zm_garbage_budget(); }
    bool request_due() const {
        return f.rx_skip_deadline != nullptr && timer_expired(f.rx_skip_deadline);
    }
    void send_cancel() { zm_send_cancel(); }
};

struct BytesLine {
    ZmFrame& f;
    const uint8_t* next; // input not yet in the read-ahead
    const uint8_t* end;
    bool carrier_lost; // at the input's end the carrier drops, else the line stays quiet
    uint16_t speed;    // as port_baud() reads it
    ZmDecodeResult& out;

    bool refill() {
        if (ahead_waiting(f)) return true;
        size_t n = static_cast<size_t>(end - next);
        if (n > ZM_RX_AHEAD) n = ZM_RX_AHEAD;
        if (n != 0) std::memcpy(f.rx_ahead, next, n); // an empty run may have no bytes at all
        next += n;
        f.rx_ahead_pos = 0;
        f.rx_ahead_len = static_cast<uint16_t>(n);
        return n != 0;
    }
    int16_t wait(uint16_t) {
        if (refill()) return f.rx_ahead[f.rx_ahead_pos++];
        return carrier_lost ? ZM_CARRIER : ZM_TIMEOUT;
    }
    uint16_t rx_timeout() const { return 0; }
    bool abort_requested() const { return false; }
    template <size_t N> void report(const ZmText<N>& message) {
        if (out.text_count < ZM_DECODE_TEXTS) out.texts[out.text_count++] = message.text;
    }
    uint16_t garbage_start() const { return static_cast<uint16_t>(speed + ZM_GARBAGE_WINDOW); }
    bool request_due() const { return false; }
    void send_cancel() {}
};

template <class Line> int16_t read_byte(Line& l, uint16_t tenths) {
    if (l.refill()) return l.f.rx_ahead[l.f.rx_ahead_pos++];
    return l.wait(tenths);
}

constexpr bool is_flow(int16_t c) {
    return c == ZM_XON || c == ZM_XOFF || c == 0x91 || c == 0x93;
}

template <class Line> int16_t read_7bit(Line& l) {
    for (;;) {
        int16_t r = read_byte(l, l.rx_timeout());
        if (r < 0) return r;
        r &= 0x7F;
        if (r == ZM_XON || r == ZM_XOFF) continue;
        if (r == 0x0D || r == 0x0A || r == ZDLE) return r;
        if (r < 0x20 && l.f.escape_all) continue;
        return r;
    }
}

template <class Line> int16_t read_decoded(Line& l) {
    int16_t r;
    for (;;) {
        r = read_byte(l, l.rx_timeout());
        if (r & 0x60) // plain bytes, and the failure codes, whose low bytes have these bits set
            return r;
        if (r == ZDLE) break;
        if (is_flow(r)) continue;
        if (l.f.escape_all) continue;
        return r;
    }
    r = read_byte(l, l.rx_timeout());
    for (;;) {
        if (r < 0) return r;
        if (r == ZM_CAN) {
            int cans = 1;
            while (cans < 4) {
                r = read_byte(l, l.rx_timeout());
                if (r < 0) return r;
                if (r != ZM_CAN) break;
                ++cans;
            }
            if (cans == 4) return GOTCAN;
            continue; // the byte that ended the count is decoded as if it followed the ZDLE
        }
        switch (r) {
        case ZCRCE:
        case ZCRCG:
        case ZCRCQ:
        case ZCRCW:
            return static_cast<int16_t>(0x100 | r);
        case ZRUB0:
            return 0x7F;
        case ZRUB1:
            return 0xFF;
        default:
            break;
        }
        if (is_flow(r) || ((r & 0x60) == 0 && l.f.escape_all)) {
            r = read_byte(l, l.rx_timeout());
            continue;
        }
        if ((r & 0x60) == 0x40) return static_cast<int16_t>(r ^ 0x40);
        l.report(ZM_MSG_BAD_ESCAPE);
        return ZM_ERROR;
    }
}

template <class Line> int16_t read_hex_byte(Line& l) {
    int16_t value = 0;
    for (int i = 0; i < 2; ++i) {
        int16_t c = read_7bit(l);
        if (c < 0) return c;
        int16_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<int16_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<int16_t>(c - 'a' + 10);
        else
            return ZM_ERROR;
        value = static_cast<int16_t>(value * 16 + digit);
    }
    return value;
}

template <class Line> void store_header_byte(Line& l, int i, uint8_t b) {
    if (i == 0)
        l.f.rx_type = b;
    else if (i <= 4)
        l.f.rx_header[i - 1] = b;
}

template <class Line> int16_t read_hex_header(Line& l) {
    uint8_t body[7];
    for (int i = 0; i < 7; ++i) {
        int16_t r = read_hex_byte(l);
        if (r < 0) return r;
        body[i] = static_cast<uint8_t>(r);
        store_header_byte(l, i, body[i]);
    }
    if (crc16_update(0, body, 7) != 0) {
        l.report(ZM_MSG_BAD_HEADER_CRC);
        return ZM_ERROR;
    }
    // The line end after the header; its absence is no fault.
    int16_t r = read_byte(l, 1);
    if (r >= 0 && (r & 0x7F) == 0x0D) read_byte(l, 1);
    return body[0];
}

template <class Line> int16_t read_bin_header(Line& l, bool crc32) {
    const int n = crc32 ? 9 : 7;
    uint8_t body[9];
    for (int i = 0; i < n; ++i) {
        int16_t r = read_decoded(l);
        if (r & 0xFF00) return r;
        body[i] = static_cast<uint8_t>(r);
        store_header_byte(l, i, body[i]);
    }
    bool good =
        crc32 ? crc32_update(CRC32_START, body, 9) == CRC32_RESIDUE : crc16_update(0, body, 7) == 0;
    if (!good) {
        l.report(ZM_MSG_BAD_HEADER_CRC);
        return ZM_ERROR;
    }
    return body[0];
}

// How a byte of a data subpacket is taken on the fast path: stored as it is, dropped (flow
// control; under escape-all every bare control character, which is line noise), or a ZDLE.
enum : uint8_t { DATA_PLAIN = 0, DATA_DROP = 1, DATA_ZDLE = 2 };

constexpr std::array<uint8_t, 256> make_data_classes(bool escape_all) {
    std::array<uint8_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        if (c & 0x60)
            t[c] = DATA_PLAIN;
        else if (c == ZDLE)
            t[c] = DATA_ZDLE;
        else if (is_flow(static_cast<int16_t>(c)) || escape_all)
            t[c] = DATA_DROP;
        else
            t[c] = DATA_PLAIN;
    }
    return t;
}

constexpr std::array<uint8_t, 256> data_classes_some = make_data_classes(false);
constexpr std::array<uint8_t, 256> data_classes_all = make_data_classes(true);

// Decodes subpacket data from p (before end) into out (before out_end) as zm_read_decoded would,
// as far as that needs no waiting and no decision beyond a data byte: plain runs go sixteen bytes
// per test, dropped noise and the common escapes one table look-up each. Stops at the first
// thing for the general decoder (an end code, CAN, a bad escape, a ZDLE whose next byte has not
// arrived), at end, or when out reaches out_end. Returns where it stopped.
template <bool ESCAPE_ALL>
const uint8_t* take_run(const uint8_t* p, const uint8_t* end, uint8_t*& out, uint8_t* out_end) {
    const uint8_t* classes = ESCAPE_ALL ? data_classes_all.data() : data_classes_some.data();
    uint8_t* o = out;
    for (;;) {
        // Each step takes at least as many bytes in as it stores, so bounding the input by the
        // room left keeps the output, eight- and sixteen-byte stores included, within the buffer.
        size_t room = static_cast<size_t>(out_end - o);
        size_t avail = static_cast<size_t>(end - p);
        const uint8_t* const stop = p + (room < avail ? room : avail);
        while (p < stop) {
#ifdef ZM_DECODE_WIDE
            if (zm_wide_decode::available())
                p = zm_wide_decode::decode_blocks<ESCAPE_ALL>(p, stop, o);
#endif
            bool flagged = false;
            while (stop - p >= 16) {
                zm_scan::Block b = zm_scan::load16(p);
                zm_scan::store16(o, b);
                unsigned j = zm_scan::first_lane(ESCAPE_ALL ? zm_scan::lanes_controls(b)
                                                            : zm_scan::lanes_zdle_or_xon_xoff(b));
                o += j;
                p += j;
                if (j < 16) {
                    flagged = true;
                    break;
                }
            }
            while (!flagged && stop - p >= 8) {
                uint64_t w = zm_scan::load8(p);
                uint64_t flags = ESCAPE_ALL ? zm_scan::controls(w) : zm_scan::zdle_or_xon_xoff(w);
                zm_scan::store8(o, w);
                if (flags == 0) {
                    o += 8;
                    p += 8;
                    continue;
                }
                unsigned j = zm_scan::first_flagged(flags);
                o += j;
                p += j;
                break;
            }
            if (p == stop) break;
            uint8_t c = *p;
            uint8_t k = classes[c];
            if (k == DATA_PLAIN) {
                *o++ = c;
                ++p;
            } else if (k == DATA_DROP) {
                ++p;
            } else {
                if (p + 1 >= end) break; // the escaped byte has not arrived yet
                uint8_t d = p[1];
                if ((d & 0x60) == 0x40)
                    *o++ = static_cast<uint8_t>(d ^ 0x40);
                else if (d == ZRUB0)
                    *o++ = 0x7F;
                else if (d == ZRUB1)
                    *o++ = 0xFF;
                else
                    break; // an end code, CAN, flow control or a bad escape
                p += 2;
            }
        }
        if (p != stop || o == out_end || p == end) break;
    }
    out = o;
    return p;
}

inline bool is_end(int16_t r) {
    return r >= GOTCRCE && r <= GOTCRCW;
}

} // namespace

int16_t zm_read_byte_timeout(ZmodemContext& z, uint16_t tenths) {
    PortLine l{z, z.frame};
    return read_byte(l, tenths);
}

int16_t zm_read_byte(ZmodemContext& z) {
    PortLine l{z, z.frame};
    return read_byte(l, l.rx_timeout());
}

int16_t zm_read_7bit(ZmodemContext& z) {
    PortLine l{z, z.frame};
    return read_7bit(l);
}
int16_t zm_read_decoded(ZmodemContext& z) {
    PortLine l{z, z.frame};
    return read_decoded(l);
}
int16_t zm_read_hex_byte(ZmodemContext& z) {
    PortLine l{z, z.frame};
    return read_hex_byte(l);
}
int16_t zm_read_hex_header(ZmodemContext& z) {
    PortLine l{z, z.frame};
    return read_hex_header(l);
}
int16_t zm_read_bin16_header(ZmodemContext& z) {
    PortLine l{z, z.frame};
    return read_bin_header(l, false);
}
int16_t zm_read_bin32_header(ZmodemContext& z) {
    PortLine l{z, z.frame};
    return read_bin_header(l, true);
}

int zm_rx_ready(ZmFrame& f) {
    return refill(f) ? 1 : 0;
}

void zm_purge_rx(ZmFrame& f) {
    f.rx_ahead_pos = 0;
    f.rx_ahead_len = 0;
    port_purge_rx();
}

namespace {

// The header hunt: what a look at the line leads to.
enum class Hunt : uint8_t {
    go_on,   // read the next byte
    garbage, // the bytes were no header: they count against the budget
    done,    // a result to finish with (a header's type or a failure code)
};

struct HuntState {
    uint16_t garbage; // budget left, running down to 0 (a start of 0 allows 65536)
    int cans;         // CAN bytes still needed to cancel
    int16_t result;   // the result once a look is done
};

template <class Line> int16_t operator_cancel(Line& l) {
    l.report(ZM_MSG_OPERATOR_CANCEL);
    l.send_cancel();
    return ZCAN;
}

// A CAN: five in a row cancel, pauses between them included; any other byte breaks the row.
template <class Line> Hunt after_can(Line& l, HuntState& h) {
    if (--h.cans == 0) {
        h.result = ZCAN;
        return Hunt::done;
    }
    int16_t r = read_byte(l, 1);
    if (r == ZM_TIMEOUT) return Hunt::go_on; // a pause between CANs keeps the count
    if (r == ZM_CARRIER) {
        h.result = r;
        return Hunt::done;
    }
    // While the receiver passes over stale frames their closing ZCRCW is no error. Between the
    // frames of a file the end of any subpacket is one, at once: the stream would otherwise
    // run on as garbage up to the budget (64 KiB at 115200) before anything asks for it.
    bool lost_header =
        l.f.rx_hunt == ZM_HUNT_BETWEEN_FRAMES && (r == ZCRCE || r == ZCRCG || r == ZCRCQ);
    if ((r == ZCRCW && l.f.rx_hunt != ZM_HUNT_SKIPPING) || lost_header) {
        h.result = ZM_ERROR;
        return Hunt::done;
    }
    if (r == ZM_CAN) {
        if (--h.cans == 0) {
            h.result = ZCAN;
            return Hunt::done;
        }
        return Hunt::go_on;
    }
    return Hunt::garbage;
}

// A pad: further pads, the ZDLE, the form character and the header body of that form.
template <class Line> Hunt after_pad(Line& l, HuntState& h) {
    ZmFrame& f = l.f;
    h.cans = 5;
    int16_t r;
    do {
        r = read_7bit(l);
        if (r < 0) {
            h.result = r;
            return Hunt::done;
        }
    } while (r == ZPAD);
    if (r != ZDLE) return Hunt::garbage;
    f.rx_crc32 = 0;
    r = read_7bit(l);
    if (r < 0) {
        h.result = r;
        return Hunt::done;
    }
    switch (r) {
    case ZM_CAN:
        return after_can(l, h);
    case ZBIN:
        f.rx_frame_kind = ZBIN;
        r = read_bin_header(l, false);
        break;
    case ZBIN32:
        f.rx_frame_kind = ZBIN32;
        f.rx_crc32 = ZBIN32;
        r = read_bin_header(l, true);
        break;
    case ZHEX:
        f.rx_frame_kind = ZHEX;
        r = read_hex_header(l);
        break;
    default:
        return Hunt::garbage;
    }
    f.rx_position =
        static_cast<uint32_t>(f.rx_header[0]) | static_cast<uint32_t>(f.rx_header[1]) << 8 |
        static_cast<uint32_t>(f.rx_header[2]) << 16 | static_cast<uint32_t>(f.rx_header[3]) << 24;
    h.result = r;
    return Hunt::done;
}

// The hunt's result as the sessions see it, with its text.
template <class Line> int16_t header_result(Line& l, int16_t r) {
    switch (r) {
    case GOTCAN:
    case ZCAN:
        l.report(ZM_MSG_REMOTE_CANCEL);
        return ZCAN;
    case ZNAK:
        l.report(ZM_MSG_GOT_ZNAK);
        return ZNAK;
    case ZM_ERROR:
        l.report(ZM_MSG_GOT_ERROR);
        return ZM_ERROR;
    case ZM_TIMEOUT:
        if (l.abort_requested()) return operator_cancel(l);
        l.report(ZM_MSG_TIMEOUT);
        return ZM_TIMEOUT;
    case ZM_CARRIER:
        l.report(ZM_MSG_LOST_CARRIER);
        return ZM_CARRIER;
    default:
        return r;
    }
}

template <class Line> int16_t get_header(Line& l) {
    // Passing over stale frames, the budget runs from the request, not from each frame's header:
    // a sender with a deep queue sends long runs of them, and the request is made again once
    // the line has brought a budget's worth of what was not asked for.
    const bool skipping = l.f.rx_hunt == ZM_HUNT_SKIPPING;
    HuntState h{skipping ? l.f.rx_skip_garbage : l.garbage_start(), 5, 0};
    l.f.rx_frame_kind = 0;
    l.f.rx_type = 0;
    for (;;) {
        if (l.abort_requested()) return operator_cancel(l);
        int16_t r = read_byte(l, l.rx_timeout());
        Hunt next;
        if (r < 0) {
            h.result = r;
            next = Hunt::done;
        } else if (r == ZPAD || r == (ZPAD | 0x80)) {
            next = after_pad(l, h);
        } else if (r == ZM_CAN) {
            next = after_can(l, h);
        } else {
            next = Hunt::garbage;
        }
        if (next == Hunt::done) {
            if (skipping) l.f.rx_skip_garbage = h.garbage;
            return header_result(l, h.result);
        }
        if (next == Hunt::garbage) {
            if (--h.garbage == 0) {
                l.report(ZM_MSG_GARBAGE);
                return ZM_ERROR;
            }
            h.cans = 5; // a garbage byte breaks a row of CANs
            // A stream slower than the line would hold the hunt past the time the request is due.
            if (skipping && l.request_due()) {
                l.f.rx_skip_garbage = h.garbage;
                return ZM_PASSED_OVER;
            }
        }
    }
}

template <class Line> int16_t read_data(Line& l, uint16_t max, uint8_t* buffer) {
    l.f.rx_data_count = 0;
    const bool crc32 = l.f.rx_frame_kind == ZBIN32;
    const bool escape_all = l.f.escape_all != 0;
    uint8_t* out = buffer;
    uint8_t* const out_end = buffer + static_cast<size_t>(max) + 1; // one past the limit
    int16_t r;
    for (;;) {
        if (l.refill()) {
            const uint8_t* const end = l.f.rx_ahead + l.f.rx_ahead_len;
            const uint8_t* p = l.f.rx_ahead + l.f.rx_ahead_pos;
            p = escape_all ? take_run<true>(p, end, out, out_end)
                           : take_run<false>(p, end, out, out_end);
            l.f.rx_ahead_pos = static_cast<uint16_t>(p - l.f.rx_ahead);
            if (out == out_end) {
                l.report(ZM_MSG_TOO_LONG);
                return ZM_ERROR;
            }
            if (p == end) continue; // all taken: look for more before waiting
        }
        r = read_decoded(l);
        if (r & 0xFF00) break;
        *out++ = static_cast<uint8_t>(r);
        if (out == out_end) {
            l.report(ZM_MSG_TOO_LONG);
            return ZM_ERROR;
        }
    }
    const size_t count = static_cast<size_t>(out - buffer);
    if (is_end(r)) {
        uint32_t crc =
            crc32 ? crc32_update(CRC32_START, buffer, count) : crc16_update(0, buffer, count);
        int16_t end = r;
        int need = 0;
        for (;;) {
            if (is_end(r)) {
                // An end code among the CRC bytes is fed on and its own CRC bytes follow it.
                end = r;
                need = crc32 ? 4 : 2;
            } else if (r & 0xFF00) {
                break;
            } else {
                --need;
            }
            uint8_t b = static_cast<uint8_t>(r);
            crc = crc32 ? crc32_update(crc, b) : crc16_update(static_cast<uint16_t>(crc), b);
            if (need == 0) {
                if (crc32 ? crc != CRC32_RESIDUE : crc != 0) {
                    l.report(ZM_MSG_BAD_DATA_CRC);
                    return ZM_ERROR;
                }
                l.f.rx_data_count = static_cast<uint16_t>(count);
                return end;
            }
            r = read_decoded(l);
        }
    }
    if (r == GOTCAN) {
        l.report(ZM_MSG_REMOTE_CANCEL);
        return ZCAN;
    }
    if (r == ZM_TIMEOUT && l.abort_requested()) {
        l.report(ZM_MSG_OPERATOR_CANCEL);
        l.send_cancel();
        return ZCAN;
    }
    if (r == ZM_TIMEOUT) {
        l.report(ZM_MSG_TIMEOUT);
        return ZM_TIMEOUT;
    }
    // A line that closed within a subpacket cut it: the carrier is what failed, not the data.
    if (r == ZM_CARRIER) {
        l.report(ZM_MSG_LOST_CARRIER);
        return ZM_CARRIER;
    }
    l.report(ZM_MSG_BAD_SUBPACKET);
    return r;
}

// Sets a run of bytes on a BytesLine, decodes with `decode`, and tells what was taken.
template <class Decode>
ZmDecodeResult decode_bytes(ZmFrame& f, const uint8_t* bytes, size_t length, uint16_t speed,
                            bool carrier_lost, Decode decode) {
    ZmDecodeResult out{};
    f.rx_ahead_pos = 0;
    f.rx_ahead_len = 0;
    BytesLine l{f, bytes, bytes + length, carrier_lost, speed, out};
    out.result = decode(l);
    out.consumed = static_cast<size_t>(l.next - bytes) - (f.rx_ahead_len - f.rx_ahead_pos);
    f.rx_ahead_pos = 0;
    f.rx_ahead_len = 0;
    return out;
}

} // namespace

int16_t zm_get_header(ZmodemContext& z) {
    PortLine l{z, z.frame};
    return get_header(l);
}

int16_t zm_read_data(ZmodemContext& z, uint16_t max, uint8_t* buffer) {
    PortLine l{z, z.frame};
    return read_data(l, max, buffer);
}

ZmDecodeResult zm_decode_header(ZmFrame& f, const uint8_t* bytes, size_t length, uint16_t speed,
                                bool carrier_lost) {
    return decode_bytes(f, bytes, length, speed, carrier_lost,
                        [](BytesLine& l) { return get_header(l); });
}

ZmDecodeResult zm_decode_data(ZmFrame& f, const uint8_t* bytes, size_t length, uint16_t max,
                              uint8_t* buffer, bool carrier_lost) {
    return decode_bytes(f, bytes, length, 0, carrier_lost,
                        [=](BytesLine& l) { return read_data(l, max, buffer); });
}
