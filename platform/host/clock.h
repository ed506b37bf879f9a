// The one source of time: monotonic host time, or a virtual clock that tests advance by hand.
#pragma once
#include <cstdint>

uint64_t clock_now_ns();
void clock_use_virtual(bool on); // switching resets the virtual clock to 0
bool clock_is_virtual();
void clock_advance_ns(uint64_t ns); // virtual clock only
