// Frame encoding: escaping, headers, data subpackets, the cancel sequence.
//
// Every frame is escaped into a local staging area and handed to the port in one bulk call; runs
// that need no escape cost one test per eight bytes. Nothing stays staged once an operation
// returns.
#include <array>

#include "checks/crc16.h"
#include "checks/crc32.h"
#include "kernel/kernel.h"
#include "serial/port.h"
#include "zmodem/zm_context.h"
#include "zmodem/zm_escape_wide.h"
#include "zmodem/zm_frame.h"
#include "zmodem/zm_scan.h"

namespace {

// Escape classes: 0 sent as it is, 1 escaped, 2 a carriage return escaped only after an at sign.
enum : uint8_t { PASS = 0, ESCAPE = 1, CR_RULE = 2 };

constexpr std::array<uint8_t, 256> make_table(bool escape_all) {
    std::array<uint8_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        if (c & 0x60) {
            t[c] = PASS;
        } else if (escape_all) {
            t[c] = ESCAPE;
        } else {
            unsigned low = c & 0x7F;
            if (c == ZDLE || low == 0x10 || low == ZM_XON || low == ZM_XOFF)
                t[c] = ESCAPE;
            else if (low == 0x0D)
                t[c] = CR_RULE;
            else
                t[c] = PASS;
        }
    }
    return t;
}

constexpr std::array<uint8_t, 256> table_some = make_table(false);
constexpr std::array<uint8_t, 256> table_all = make_table(true);

// Each byte the table may escape: ZDLE, 10-13 and 90-93, 0D and 8D (a superset without escape-all:
// 12 and 92 pass the table untouched); every control character with it.
template <bool ESCAPE_ALL> uint64_t needs_look(uint64_t w) {
    if (ESCAPE_ALL) return zm_scan::controls(w);
    return zm_scan::zdle_or_flow(w) | zm_scan::bytes_masked(w, 0x7F, 0x0D);
}

template <bool ESCAPE_ALL> zm_scan::Lanes needs_look(zm_scan::Block b) {
    if (ESCAPE_ALL) return zm_scan::lanes_controls(b);
    return zm_scan::lanes_zdle_or_flow(b) | zm_scan::lanes_masked(b, 0x7F, 0x0D);
}

// Escapes n bytes into out (room for 2 n); last is last_sent, read and updated. Returns the end.
// Runs that need no escape are copied eight bytes per test.
template <bool ESCAPE_ALL>
uint8_t* escape_run(const uint8_t* in, size_t n, uint8_t* out, uint8_t& last) {
    const uint8_t* table = ESCAPE_ALL ? table_all.data() : table_some.data();
    uint8_t* o = out;
    size_t i = 0;
    for (;;) {
        // The copies may store up to sixteen bytes ahead of o: within the 2 n room, as
        // o - out <= 2 i and n - i >= 16.
        bool flagged = false;
        while (!flagged && n - i >= 16) {
            zm_scan::Block b = zm_scan::load16(in + i);
            zm_scan::store16(o, b);
            unsigned j = zm_scan::first_lane(needs_look<ESCAPE_ALL>(b));
            o += j;
            i += j;
            flagged = j < 16;
        }
        while (!flagged && n - i >= 8) {
            uint64_t w = zm_scan::load8(in + i);
            uint64_t flags = needs_look<ESCAPE_ALL>(w);
            zm_scan::store8(o, w);
            if (flags == 0) {
                o += 8;
                i += 8;
                continue;
            }
            unsigned j = zm_scan::first_flagged(flags);
            o += j;
            i += j;
            flagged = true;
        }
        if (i == n) break;
        uint8_t c = in[i++];
        uint8_t k = table[c];
        if (k == PASS) {
            *o++ = c;
            continue;
        }
        if (k == CR_RULE) {
            uint8_t prev = o > out ? o[-1] : last;
            if ((prev & 0x7F) != 0x40) {
                *o++ = c;
                continue;
            }
        }
        *o++ = ZDLE;
        *o++ = static_cast<uint8_t>(c ^ 0x40);
    }
    if (o > out) last = o[-1];
    return o;
}

uint8_t* put_escaped_into(ZmFrame& f, uint8_t* o, const uint8_t* in, size_t n) {
#ifdef ZM_ESCAPE_WIDE
    if (n >= 16 && zm_wide::available()) {
        size_t done = 0;
        o = f.escape_all ? zm_wide::escape_blocks<true>(in, n, o, &f.last_sent, &done)
                         : zm_wide::escape_blocks<false>(in, n, o, &f.last_sent, &done);
        in += done;
        n -= done;
    }
#endif
    return f.escape_all ? escape_run<true>(in, n, o, f.last_sent)
                        : escape_run<false>(in, n, o, f.last_sent);
}

const char hex_digits[] = "0123456789abcdef";

uint8_t* hex_into(uint8_t* o, uint8_t b) {
    *o++ = static_cast<uint8_t>(hex_digits[b >> 4]);
    *o++ = static_cast<uint8_t>(hex_digits[b & 15]);
    return o;
}

// Escaped CRC bytes of a frame (two, high first, or four complemented, low first).
uint8_t* crc_into(ZmFrame& f, uint8_t* o, bool crc32, uint32_t crc) {
    uint8_t bytes[4];
    size_t n;
    if (crc32) {
        crc = ~crc;
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<uint8_t>(crc >> (8 * i));
        n = 4;
    } else {
        bytes[0] = static_cast<uint8_t>(crc >> 8);
        bytes[1] = static_cast<uint8_t>(crc);
        n = 2;
    }
    return put_escaped_into(f, o, bytes, n);
}

void send(const uint8_t* begin, const uint8_t* end) {
    port_put_bytes(begin, static_cast<size_t>(end - begin));
}

} // namespace

void zm_put_raw(uint8_t b) {
    port_put_byte(b);
}

void zm_put_escaped(ZmFrame& f, uint8_t b) {
    uint8_t out[2];
    send(out, put_escaped_into(f, out, &b, 1));
}

void zm_put_hex(uint8_t b) {
    uint8_t out[2];
    send(out, hex_into(out, b));
}

void zm_set_tx_position(ZmFrame& f, uint32_t position) {
    for (int i = 0; i < 4; ++i)
        f.tx_header[i] = static_cast<uint8_t>(position >> (8 * i));
}

void zm_set_tx_header(ZmFrame& f, uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3) {
    f.tx_header[ZP0] = p0;
    f.tx_header[ZP1] = p1;
    f.tx_header[ZP2] = p2;
    f.tx_header[ZP3] = p3;
}

namespace {

void send_hex_header(ZmFrame& f, uint8_t type, bool xon_first) {
    uint8_t out[32];
    uint8_t* o = out;
    if (xon_first) *o++ = ZM_XON;
    *o++ = ZPAD;
    *o++ = ZPAD;
    *o++ = ZDLE;
    *o++ = ZHEX;
    o = hex_into(o, type);
    uint16_t crc = crc16_update(0, type);
    for (uint8_t b : f.tx_header) {
        o = hex_into(o, b);
        crc = crc16_update(crc, b);
    }
    f.tx_header_crc32 = 0;
    o = hex_into(o, static_cast<uint8_t>(crc >> 8));
    o = hex_into(o, static_cast<uint8_t>(crc));
    *o++ = 0x0D;
    *o++ = 0x0A;
    if (type != ZACK && type != ZFIN) *o++ = ZM_XON;
    send(out, o);
    zm_flush_tx();
}

} // namespace

void zm_send_hex_header(ZmFrame& f, uint8_t type) {
    send_hex_header(f, type, false);
}

void zm_send_hex_request(ZmFrame& f, uint8_t type) {
    // The damage that calls for a request may also have made an XOFF out of a data byte: the
    // request must not wait out that hold's time-out.
    port_release_xoff();
    send_hex_header(f, type, port_xoff_out() != 0);
}

void zm_send_bin_header(ZmFrame& f, uint8_t type) {
    uint8_t out[32];
    uint8_t* o = out;
    *o++ = ZPAD;
    *o++ = ZDLE;
    f.tx_header_crc32 = f.tx_crc32;
    bool crc32 = f.tx_crc32 != 0;
    *o++ = crc32 ? ZBIN32 : ZBIN;
    uint8_t body[5] = {type, f.tx_header[0], f.tx_header[1], f.tx_header[2], f.tx_header[3]};
    o = put_escaped_into(f, o, body, 5);
    uint32_t crc = crc32 ? crc32_update(CRC32_START, body, 5) : crc16_update(0, body, 5);
    o = crc_into(f, o, crc32, crc);
    send(out, o);
    if (type != ZDATA) zm_flush_tx();
}

void zm_send_data(ZmFrame& f, uint8_t end, uint16_t length, const uint8_t* data) {
    bool crc32 = f.tx_header_crc32 != 0;
    constexpr size_t CHUNK = 1024;
    uint8_t out[2 * CHUNK + 16];
    uint32_t crc = crc32 ? CRC32_START : 0;
    size_t done = 0;
    do {
        size_t n = length - done < CHUNK ? length - done : CHUNK;
        uint8_t* o = put_escaped_into(f, out, data + done, n);
        crc = crc32 ? crc32_update(crc, data + done, n)
                    : crc16_update(static_cast<uint16_t>(crc), data + done, n);
        done += n;
        if (done == length) {
            *o++ = ZDLE;
            *o++ = end;
            crc = crc32 ? crc32_update(crc, end) : crc16_update(static_cast<uint16_t>(crc), end);
            o = crc_into(f, o, crc32, crc);
            if (end == ZCRCW) *o++ = ZM_XON;
        }
        send(out, o);
    } while (done < length);
    if (end == ZCRCW) zm_flush_tx();
}

void zm_send_cancel() {
    port_send_cancel();
}

void zm_flush_tx() {
    for (;;) {
        if (!port_carrier()) {
            port_purge_tx();
            return;
        }
        if (port_tx_empty()) return;
        // After the operator's stop only the cancel is still to go, and it drops this.
        if (kernel_stop_requested()) return;
        task_yield();
    }
}
