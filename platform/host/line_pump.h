// The host side of a COM port as the UART model sees it: bytes the line can take, bytes it has,
// the rings that deliver them (line.h), and the service the idle call gives it, which says
// whether either changed. Everything else the host side does lives here: when the line is read
// and how much at a time, when it is watched, when it is written, the queue budget's looks, and
// on a paced line the time every byte takes on the wire.
#pragma once
#include <cstdint>

#include "platform/host/line.h"

// Room kept at the end of the output ring, so a byte written while the holding register reads
// full (an XON after a status check) still has a place.
constexpr uint32_t LINE_PUMP_RESERVE = 64;

struct LinePump {
    Line* line = nullptr;
    // The transmitter's FIFO, in bytes: a paced line's output window holds this beyond a tick.
    uint32_t tx_fifo_bytes = 0;
    // The host had nothing at the last look: status reads leave it alone until the next service.
    bool rx_dry = false;
    bool rx_caught_up = false;   // paced: every input byte had been admitted at the last look
    uint32_t rx_budget = 0;      // what the host may still give before the next idle call
    uint64_t rx_batch_until = 0; // the host is not read before this clock time (0: now)
    // What the host gave since the program last wrote (as of the write at rx_counted_from): an
    // answer is short, a stream is not.
    uint32_t rx_since_write = 0;
    uint64_t rx_counted_from = 0;
    // The wait began with a read that found nothing (while the program was sending): an idle
    // call with all output handed over ends it, as the program then waits for an answer.
    bool rx_batch_after_nothing = false;
    // Unpaced: the last poll watched the line and found nothing to read, so the services right
    // after it (the idle call's, and the next idle call's first, whose poll watches the line
    // anyway) do not ask: the read would only say EAGAIN. Services left that do not read.
    uint8_t rx_polled_quiet = 0;
    bool rx_seen_ready = false; // paced: the last poll found the line readable
    uint32_t tx_spin = 0;
    // Pacing: ns per byte at the programmed rate, when the transmitter is free again, and when
    // the receiver finished its last byte.
    uint64_t byte_ns = 0;
    uint64_t tx_free_at = 0, rx_busy_until = 0;
};

extern LinePump line_pumps[LINE_UNITS];

// Open, with a host end: bytes put leave, and bytes may come.
inline bool line_pump_live(const Line& l) {
    return !l.closed && l.caps.carries;
}
// Whether the line takes bytes without a look at the host or the clock: an open, unpaced line
// that is not a device, with room beyond the reserve.
inline bool line_pump_takes_quick(const Line& l) {
    return line_pump_live(l) && !l.caps.paced && !l.caps.queues_output &&
           line_out_free(l) > LINE_PUMP_RESERVE;
}
// After bytes were put: true when the line takes no more, which the queue budget notes (the
// transmitter found the ring at the budget).
inline bool line_pump_filled(Line& l) {
    if (line_out_free(l) > LINE_PUMP_RESERVE) return false;
    l.out_held = true;
    return true;
}
// The end of the peer's input: nothing more will come and the ring is empty.
inline bool line_pump_input_ended(const Line& l) {
    return l.read_done && line_in_count(l) == 0 && l.caps.carries;
}

// The start of service once the line is open (line.h opens and closes it), from a clean state:
// whatever waits already is taken at the first service.
void line_pump_start(LinePump& p, uint32_t tx_fifo_bytes);
// The programmed speed and format: the host's settings and the time a byte takes.
void line_pump_format(LinePump& p, const LineFormat& format);
// Carrier lost: the line takes bytes into nothing from now on.
void line_pump_hang_up(LinePump& p);

// A paced line's bytes that have had their time on the wire: of `want` input bytes (the ring's
// front, `held` of them already taken), how many the receiver holds now.
uint32_t line_pump_paced_arrived(LinePump& p, uint32_t held, uint32_t want);
// The receiver has taken everything and the host is not known to be dry: asks it for more,
// within what it may give before the next idle call. True when bytes came.
bool line_pump_fetch(LinePump& p);
// The receiver may take bytes again (RTS raised).
void line_pump_receiver_open(LinePump& p);

// What the transmitter sees the long way: room for a byte, the line idle (every byte on the
// wire), and whether input came in the meantime. `had_room`: the holding register read empty at
// the last look; `rts`: the receiver takes bytes.
struct LinePumpTx {
    bool room, idle, input;
};
LinePumpTx line_pump_tx(LinePump& p, bool had_room, bool rts);
// A byte the long way (not the quick path); false when the line takes no more for now.
bool line_pump_put(LinePump& p, uint8_t byte);
// A paced line's send run at one clock reading: puts up to `max` bytes of src that the window
// takes, returns how many, and in *room whether it takes more (when any went).
uint32_t line_pump_paced_run(LinePump& p, const uint8_t* src, uint32_t max, bool had_room,
                             bool* room);
// The transmitter's clear: what has not gone out is dropped.
void line_pump_drop_output(LinePump& p);

// The idle call's service: moves bytes between the host and the rings without blocking.
struct LinePumpService {
    bool moved; // bytes moved, or the host's state changed
    bool modem; // a device's modem lines changed (device_lines)
};
LinePumpService line_pump_service(LinePump& p);
// What the idle call waits on and when it wakes for the line, and what its wait found.
// `waiting`: input bytes the ring holds that the receiver has not yet taken and may take.
int line_pump_poll_fds(LinePump& p, uint32_t waiting, int* fds, short* events, int max);
void line_pump_polled(LinePump& p, const int* fds, const short* revents, int n);
uint64_t line_pump_wake_at(const LinePump& p, uint32_t waiting);
