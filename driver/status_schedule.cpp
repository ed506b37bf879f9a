// Pacing of the status screen's values: a kept position report and the clocks go out together,
// once per clock tick at most.
#include "driver/status_schedule.h"

#include "platform/dos/bios.h"
#include "platform/dos/console.h"

uint32_t (*status_tick_count)() = bios_tick_count;
bool (*status_on_terminal)() = console_on_terminal;

namespace {

struct Pending {
    bool position;
    uint32_t value;
    RateForm form;
    bool with_estimate;
};

Pending pending{};
bool written_once = false;
uint32_t written_tick = 0;

bool due() {
    if (!status_on_terminal()) return false;
    uint32_t now = status_tick_count();
    return !written_once || now != written_tick;
}

} // namespace

void status_schedule_reset() {
    pending = Pending{};
    written_once = false;
}

void status_values_now() {
    refresh_clocks();
    if (pending.position) show_position(pending.value, pending.form, pending.with_estimate);
    pending.position = false;
    written_once = true;
    written_tick = status_tick_count();
}

void status_values_if_due() {
    if (due()) status_values_now();
}

void status_note_position(uint32_t position, RateForm form, bool with_estimate) {
    pending = Pending{true, position, form, with_estimate};
    status_values_if_due();
}
