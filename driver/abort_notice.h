// While a transfer runs, a signal that ends the program first tells the peer: the cancel
// sequence goes out and is given a bounded time to leave, then the abort path goes on. A fault
// has the host write the sequence straight to the line as the program ends.
#pragma once
#include <cstdint>

constexpr uint16_t ABORT_DRAIN_TENTHS = 20;

void abort_notice_arm();    // from the status screen on
void abort_notice_disarm(); // once the engine's calls are over
