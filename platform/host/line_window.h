// The window on a line's output: the most bytes KSZ lets go beyond the UART model (the output
// ring and the host's queue of our output), learnt from the errors the program reports, the way
// a congestion window is. Whatever is in flight when the peer asks for an earlier position is
// wasted, so the window shrinks then, by as much as was wasted of it; it grows back slowly while
// output drains without a request. The queue budget is never above it.
#pragma once
#include <cstdint>

// At the floor a slow line still streams in batches (a tick at 115200 bit/s is about 630
// bytes); at the ceiling a fast peer never feels it.
constexpr uint32_t LINE_WINDOW_FLOOR = 768;
constexpr uint32_t LINE_WINDOW_CEILING = 1u << 17;
// Bytes the window grows by for every window's worth that drains clean.
constexpr uint32_t LINE_WINDOW_GROWTH = 512;

struct LineWindow {
    uint32_t bytes = LINE_WINDOW_CEILING;
    uint64_t credit = 0; // drained bytes times the growth, not yet a whole byte of window
};

// The peer asked again from a position `wasted` bytes back while `in_flight` bytes of ours were
// beyond the UART: the window falls to what was in use and loses half of what of it was wasted
// (half of itself when all of it was), down to the floor.
void line_window_wasted(LineWindow& w, uint32_t wasted, uint32_t in_flight);
// `drained` bytes of ours left the host's queue with no request between.
void line_window_clean(LineWindow& w, uint32_t drained);
