// The one source of time: monotonic host time, or a virtual clock that tests advance by hand.
#pragma once
#include <cstdint>

// The PC's clock tick, 65536/1193182 s: the machine's tick counts it, and the host's time budgets
// (a line's queue, a paced line's read-ahead) are measured in it.
constexpr uint64_t TICK_NS = 65536ull * 1000000000ull / 1193182ull; // 54925401 ns

uint64_t clock_now_ns();
void clock_use_virtual(bool on); // switching resets the virtual clock to 0
bool clock_is_virtual();
void clock_advance_ns(uint64_t ns); // virtual clock only
