// The sender's own window on unacknowledged data: its arithmetic.
#include "zmodem/zm_auto_window.h"

namespace {

// A rate sample spans at least this many tenths, so that a tick's jitter does not make it.
constexpr uint16_t RATE_SPAN = 10;

void switch_off(ZmAutoWindow& w) {
    w.size = 0;
    w.acked = 0;
    w.probing = 0;
}

} // namespace

uint32_t zm_auto_floor(const ZmAutoWindow& w) {
    uint64_t trip = 2ull * w.rtt_min * w.rate;
    if (trip > ZM_AUTO_CEILING / 2) trip = ZM_AUTO_CEILING / 2;
    return trip > ZM_AUTO_FLOOR ? static_cast<uint32_t>(trip) : ZM_AUTO_FLOOR;
}

void zm_auto_refused(ZmAutoWindow& w) {
    w.refused = 1;
    switch_off(w);
}

void zm_auto_untimed(ZmAutoWindow& w) {
    w.probing = 0;
    w.rate_started = 0;
}

void zm_auto_wasted(ZmAutoWindow& w, uint32_t wasted, bool new_burst) {
    // The mark being timed may have been lost with the rest; its answer would time nothing.
    zm_auto_untimed(w);
    if (!new_burst || w.refused) return;
    uint32_t floor = zm_auto_floor(w);
    if (w.size != 0) {
        uint32_t half = w.size / 2;
        w.size = half > floor ? half : floor;
        w.acked = 0;
        return;
    }
    if (wasted < ZM_AUTO_ENGAGE) return;
    // Half of what was in flight, as a congestion window after a loss.
    uint32_t half = wasted / 2;
    if (half > ZM_AUTO_CEILING / 2) half = ZM_AUTO_CEILING / 2;
    w.size = half > floor ? half : floor;
    w.acked = 0;
}

void zm_auto_marked(ZmAutoWindow& w, uint32_t position, uint16_t now) {
    if (w.size == 0 || w.probing) return;
    w.probing = 1;
    w.probe_at = position;
    w.probe_sent = now;
}

void zm_auto_acked(ZmAutoWindow& w, uint32_t position, uint32_t advanced, uint16_t now) {
    if (w.probing && position >= w.probe_at) {
        w.probing = 0;
        w.answered = 1;
        uint16_t trip = static_cast<uint16_t>(now - w.probe_sent);
        if (trip == 0) trip = 1;
        w.rtt = trip;
        if (w.rtt_min == 0 || trip < w.rtt_min) w.rtt_min = trip;
    }
    if (!w.rate_started) {
        w.rate_started = 1;
        w.rate_from = position;
        w.rate_since = now;
    } else if (static_cast<uint16_t>(now - w.rate_since) >= RATE_SPAN) {
        uint16_t span = static_cast<uint16_t>(now - w.rate_since);
        uint32_t moved = position > w.rate_from ? position - w.rate_from : 0;
        uint32_t sample = moved / span;
        // The best recent rate: a sample taken while the window held the line back is lower.
        uint32_t kept = w.rate - w.rate / 8;
        w.rate = sample > kept ? sample : kept;
        w.rate_from = position;
        w.rate_since = now;
    }
    if (w.size == 0) return;
    w.acked += advanced;
    if (w.acked >= w.size) {
        w.acked = 0;
        w.size += ZM_AUTO_GROWTH;
        if (w.size > ZM_AUTO_CEILING) switch_off(w);
    }
}
