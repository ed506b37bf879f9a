// The sender's own window on unacknowledged data, for lines whose buffers beyond the host's
// queues hold more than KSZ can see (a relay's or a modem's): there every error costs what those
// buffers held, however small the host keeps its queues. Off on a clean line; engaged by wasted
// bursts far larger than the host's queues are kept; then it shrinks by half on every wasted
// burst and grows slowly per window acknowledged, the way a congestion window does, and switches
// itself off again above its ceiling. Its floor covers twice the line's measured round trip.
#pragma once
#include <cstdint>

// A restart that throws away at least this much tells of a buffer beyond the host's queues (the
// host holds those near a tick or two of the line once data is paced); one such burst engages
// the window.
constexpr uint32_t ZM_AUTO_ENGAGE = 8192;
// The least window whatever the round trip measures; above the ceiling it is off again.
constexpr uint32_t ZM_AUTO_FLOOR = 2048;
constexpr uint32_t ZM_AUTO_CEILING = 49152;
// Bytes the window grows by for every window's worth acknowledged.
constexpr uint32_t ZM_AUTO_GROWTH = 1024;

// All zero is off, nothing measured.
struct ZmAutoWindow {
    uint32_t size;    // bytes; 0 = off
    uint32_t acked;   // bytes acknowledged since the window last grew
    uint8_t refused;  // the receiver does not answer window marks: off for the batch
    uint8_t answered; // a window mark has been answered in this batch
    // The one mark being timed: its position and when it went out (tenths).
    uint8_t probing;
    uint32_t probe_at;
    uint16_t probe_sent;
    uint16_t rtt;     // the last mark's round trip (tenths, at least 1); 0 = none yet
    uint16_t rtt_min; // the least seen; 0 = none yet
    // The delivery rate: bytes per tenth acknowledged, the best recent sample, and where the
    // sample under way started.
    uint32_t rate;
    uint32_t rate_from;
    uint16_t rate_since;
    uint8_t rate_started;
};

// A restart from a position `wasted` bytes back; `new_burst` when it is not a repeat of the
// request already acted on. Engages the window or halves it.
void zm_auto_wasted(ZmAutoWindow& w, uint32_t wasted, bool new_burst);
// An acknowledgement of `position` at `now` (tenths): times the mark it answers, samples the
// delivery rate, grows the window. `advanced` is how far it moved the confirmed position.
void zm_auto_acked(ZmAutoWindow& w, uint32_t position, uint32_t advanced, uint16_t now);
// A window mark after `position` goes out at `now`.
void zm_auto_marked(ZmAutoWindow& w, uint32_t position, uint16_t now);
// The mark being timed and the rate sample under way time nothing any more: what was in flight
// went (a restart), or a new data phase begins after a pause.
void zm_auto_untimed(ZmAutoWindow& w);
// The receiver left a window mark unanswered and answered a frame's end: off for the batch.
void zm_auto_refused(ZmAutoWindow& w);
// The least the window may be: ZM_AUTO_FLOOR or twice the bytes of the least round trip.
uint32_t zm_auto_floor(const ZmAutoWindow& w);
