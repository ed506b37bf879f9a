// Shrinking and growing a line's output window.
#include "platform/host/line_window.h"

void line_window_wasted(LineWindow& w, uint32_t wasted, uint32_t in_flight) {
    uint32_t lost = wasted < in_flight ? wasted : in_flight;
    if (lost == 0) return;
    // A window the drain had not filled starts from what was in use, as a congestion window
    // falls to the flight size; a few bytes in flight (a header while an answer was awaited)
    // say nothing of what the line holds.
    uint32_t from = in_flight >= LINE_WINDOW_FLOOR && in_flight < w.bytes ? in_flight : w.bytes;
    if (lost > from) lost = from;
    uint32_t next = from - lost / 2;
    w.bytes = next < LINE_WINDOW_FLOOR ? LINE_WINDOW_FLOOR : next;
    w.credit = 0;
}

void line_window_clean(LineWindow& w, uint32_t drained) {
    if (w.bytes >= LINE_WINDOW_CEILING) return;
    // A window's worth drained adds LINE_WINDOW_GROWTH: slow at a large window, quicker at a
    // small one, as a congestion window grows by one segment a round trip.
    w.credit += uint64_t{drained} * LINE_WINDOW_GROWTH;
    uint64_t grow = w.credit / w.bytes;
    w.credit -= grow * w.bytes;
    uint64_t next = w.bytes + grow;
    w.bytes = next > LINE_WINDOW_CEILING ? LINE_WINDOW_CEILING : static_cast<uint32_t>(next);
}
