// DOS packed date and time words <-> seconds since 1970, taken as they are (no time-zone
// correction): the file times both engines send and receive.
#pragma once
#include <cstdint>

#include "platform/dos/dos_stamp.h"

// Month 0 reads as 1 and 13 to 15 as 12, day 0 as the 1st; stamps from 7 February 2106
// 06:28:16 on, past the 32-bit count, read as its last second.
uint32_t dos_to_unix_time(uint16_t dos_date, uint16_t dos_time);
// Times before 1980 become 1 January 1980 00:00:00; an odd second is dropped.
DosStamp unix_to_dos_time(uint32_t seconds);
