// The ZMODEM frame layer: escaping, headers and data subpackets, both directions, on the calling
// task's current port and its ZmodemContext.
//
// Reading is done in bulk: the decoder takes whatever the port has waiting into the context's
// read-ahead and decodes from there. Code above this layer therefore asks zm_rx_ready() and
// zm_purge_rx() (never port_rx_ready / port_purge_rx directly, which do not see the read-ahead) and
// reads single bytes with zm_read_byte_timeout. Writing has no such state: every operation below
// has handed all its bytes to the port before it returns, so raw port_put_byte calls interleave
// safely.
#pragma once
#include <cstddef>
#include <cstdint>

// Wire bytes
constexpr uint8_t ZPAD = 0x2A;
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t ZBIN = 0x41;
constexpr uint8_t ZHEX = 0x42;
constexpr uint8_t ZBIN32 = 0x43;
constexpr uint8_t ZCRCE = 0x68;
constexpr uint8_t ZCRCG = 0x69;
constexpr uint8_t ZCRCQ = 0x6A;
constexpr uint8_t ZCRCW = 0x6B;
constexpr uint8_t ZRUB0 = 0x6C;
constexpr uint8_t ZRUB1 = 0x6D;
constexpr uint8_t ZM_XON = 0x11;
constexpr uint8_t ZM_XOFF = 0x13;
constexpr uint8_t ZM_BS = 0x08;
constexpr uint8_t ZM_CAN = 0x18;

// Header types
constexpr uint8_t ZRQINIT = 0;
constexpr uint8_t ZRINIT = 1;
constexpr uint8_t ZSINIT = 2;
constexpr uint8_t ZACK = 3;
constexpr uint8_t ZFILE = 4;
constexpr uint8_t ZSKIP = 5;
constexpr uint8_t ZNAK = 6;
constexpr uint8_t ZABORT = 7;
constexpr uint8_t ZFIN = 8;
constexpr uint8_t ZRPOS = 9;
constexpr uint8_t ZDATA = 10;
constexpr uint8_t ZEOF = 11;
constexpr uint8_t ZCRC = 13;
constexpr uint8_t ZCHALLENGE = 14;
constexpr uint8_t ZCOMPL = 15;
constexpr uint8_t ZCAN = 16;
constexpr uint8_t ZFREECNT = 17;
constexpr uint8_t ZCOMMAND = 18;

// Header byte indexes: ZP0..ZP3 are rx_header/tx_header[0..3]; the flags are the same bytes.
constexpr int ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;
constexpr int ZF3 = 0, ZF2 = 1, ZF1 = 2, ZF0 = 3;

// Receiver capability bits (ZF0 of ZRINIT)
constexpr uint8_t CANFDX = 0x01;
constexpr uint8_t CANOVIO = 0x02;
constexpr uint8_t CANBRK = 0x04;
constexpr uint8_t CANFC32 = 0x20;
constexpr uint8_t ESCCTL = 0x40;

// Results of the reading operations: 0-255 a byte or header type, or one of these.
constexpr int16_t ZM_ERROR = -1;
constexpr int16_t ZM_TIMEOUT = -2;
constexpr int16_t ZM_CARRIER = -3;
// The header hunt passing over stale frames (ZM_HUNT_SKIPPING) found the request due again.
constexpr int16_t ZM_PASSED_OVER = -4;
constexpr int16_t GOTCAN = 0x118;
constexpr int16_t GOTCRCE = 0x100 | ZCRCE;
constexpr int16_t GOTCRCG = 0x100 | ZCRCG;
constexpr int16_t GOTCRCQ = 0x100 | ZCRCQ;
constexpr int16_t GOTCRCW = 0x100 | ZCRCW;

struct ZmFrame;
struct ZmodemContext;

// ---- Encoding ----
// Encoding needs only the frame state: the next header, the escaping and the CRC kind in effect.
void zm_put_raw(uint8_t b); // one byte, unescaped (waits while the send ring is full)
void zm_put_escaped(ZmFrame& f, uint8_t b); // one byte with ZDLE escaping; records it in last_sent
void zm_put_hex(uint8_t b);                 // two lower-case hex digits, high first, unescaped
void zm_send_hex_header(ZmFrame& f, uint8_t type); // type and tx_header as hex; CRC-16
// The same for a request: a hold by the peer's XOFF ends first, and while an XOFF of ours is out
// an XON goes before it in the same put (a receiver asking for a resend often holds the peer with
// one then, and a peer that waits out an XOFF takes the byte after it, here the first ZPAD).
void zm_send_hex_request(ZmFrame& f, uint8_t type);
void zm_send_bin_header(ZmFrame& f,
                        uint8_t type); // type and tx_header, CRC-16 or CRC-32 after tx_crc32
// A data subpacket of `length` bytes ended by ZCRCE/ZCRCG/ZCRCQ/ZCRCW, CRC kind of the header sent
// last. ZCRCW adds XON and waits for the send ring to drain.
void zm_send_data(ZmFrame& f, uint8_t end, uint16_t length, const uint8_t* data);
void zm_send_cancel(); // drops the send ring, then ten CAN and ten BS (does not wait for them)
void zm_flush_tx();    // waits until the send ring is empty; drops it when the carrier is gone
void zm_set_tx_position(ZmFrame& f,
                        uint32_t position); // tx_header <- position, ZP0 least significant
// tx_header <- ZP0..ZP3.
void zm_set_tx_header(ZmFrame& f, uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3);

// ---- Decoding ----
// Decoding also needs the call: its timer and time-out for the waits, its callback for the
// failure texts and its abort flag.
int16_t zm_read_byte_timeout(ZmodemContext& z, uint16_t tenths); // a byte, ZM_TIMEOUT or ZM_CARRIER
int16_t zm_read_byte(ZmodemContext& z);                          // same with rx_timeout
int16_t zm_read_7bit(ZmodemContext& z);
// A data byte, GOTCAN, GOTCRCE..GOTCRCW, ZM_ERROR, ZM_TIMEOUT, ZM_CARRIER.
int16_t zm_read_decoded(ZmodemContext& z);
int16_t zm_read_hex_byte(ZmodemContext& z);
int16_t zm_read_hex_header(ZmodemContext& z);
int16_t zm_read_bin16_header(ZmodemContext& z);
int16_t zm_read_bin32_header(ZmodemContext& z);
// The next header's type, or ZM_ERROR, ZM_TIMEOUT, ZM_CARRIER, ZM_PASSED_OVER, ZCAN (cancelled by
// either side);
// a subpacket end code that cut a binary header short comes back unchanged.
int16_t zm_get_header(ZmodemContext& z);
// One data subpacket into buffer (room for max + 1 bytes): GOTCRCE..GOTCRCW with rx_data_count
// set, or ZM_ERROR, ZM_TIMEOUT, ZM_CARRIER, ZCAN.
int16_t zm_read_data(ZmodemContext& z, uint16_t max, uint8_t* buffer);

// ---- Decoding bytes at hand ----
// The same decoder on a run of bytes instead of the port: bytes in, a header or subpacket out, no
// waiting, no port, no timer, no callback. The bytes are all the line brings; when they run out
// the line stays quiet (a time-out) or, with `carrier_lost`, loses its carrier. The frame's
// read-ahead is the decoder's own during the call and empty after it.
constexpr size_t ZM_DECODE_TEXTS = 4;
struct ZmDecodeResult {
    int16_t result;                     // as zm_get_header or zm_read_data would return it
    size_t consumed;                    // bytes of the run the decoder took
    uint8_t text_count;                 // texts the reader would have reported, in order
    const char* texts[ZM_DECODE_TEXTS]; // (fixed texts of zm_texts.h)
};
// The header hunt; `speed` as port_baud() reads it sets the garbage budget.
ZmDecodeResult zm_decode_header(ZmFrame& f, const uint8_t* bytes, size_t length, uint16_t speed,
                                bool carrier_lost = false);
// One data subpacket into buffer (room for max + 1 bytes), CRC kind after f.rx_frame_kind.
ZmDecodeResult zm_decode_data(ZmFrame& f, const uint8_t* bytes, size_t length, uint16_t max,
                              uint8_t* buffer, bool carrier_lost = false);

int zm_rx_ready(ZmFrame& f);  // 1 when a received byte waits (read-ahead or port), else 0
void zm_purge_rx(ZmFrame& f); // drops the read-ahead and the port's received bytes (port_purge_rx)

// Window added to the line speed for the header hunt's garbage budget.
extern const uint16_t ZM_GARBAGE_WINDOW;
// The hunt's garbage budget on the port's line (a count that runs down to 0; 0 allows 65536).
uint16_t zm_garbage_budget();
