// Values the start-up routine keeps for the run and that the other driver pieces share.
#pragma once
#include <cstdint>

struct RunState {
    int argc;
    char** argv;
    int16_t port_number; // as typed; the port service's index is this minus one
    int32_t line_speed;  // as typed
    char direction_letter;
    char protocol_letter;
    uint8_t video_mode;
    int16_t title_column;
    int16_t title_row;
};

extern RunState run;
extern int16_t exit_code;

// KSZ_PROTECT=1: receiving never replaces, cuts or appends to a complete file that is there.
bool protect_existing();
