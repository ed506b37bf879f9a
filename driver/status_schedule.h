// When the status screen's values are written. The clocks, byte count, rate and estimate change
// with every subpacket; writing them costs more than the data's own handling at line speeds far
// above a modem's, and no one can read faster than the clock ticks. So they go to the screen at
// most once per clock tick, at once whenever a text changes a row (so every row agrees with the
// values beside it), and, with no terminal showing the screen, only at the end of the run.
#pragma once
#include <cstdint>

#include "driver/status_screen.h"

// The clock-tick count the values are paced by, and whether a terminal shows the screen as it
// changes. Tests put their own here.
extern uint32_t (*status_tick_count)();
extern bool (*status_on_terminal)();

void status_schedule_reset(); // nothing pending; the next due test opens (tests, start of a run)

// A position report: shown now if the values are due, else kept until they are.
void status_note_position(uint32_t position, RateForm form, bool with_estimate);
// A report that writes no row: the values are written if they are due.
void status_values_if_due();
// Before a text changes a row, and at the end of the run: the clocks and any kept position are
// written now.
void status_values_now();
