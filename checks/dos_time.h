// DOS packed date and time words <-> seconds since 1970, taken as they are (no time-zone
// correction): the file times both engines send and receive.
#pragma once
#include <cstdint>

struct DosStamp {
    uint16_t date;
    uint16_t time;
};
uint32_t dos_to_unix_time(uint16_t dos_date, uint16_t dos_time); // month clamped to 1-12
DosStamp unix_to_dos_time(uint32_t seconds);
