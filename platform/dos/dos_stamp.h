// DOS packed date and time words <-> seconds since 1970: the one calendar for the host's file
// stamps and for the times the engines send and receive. The words are UTC, read without any
// time-zone correction, so a file's stamp and the seconds on the line name the same moment. Only
// the time of day (dos_get_time, the status clock) is local time.
#pragma once
#include <cstdint>

struct DosStamp {
    uint16_t date; // bits 15-9 year - 1980, 8-5 month, 4-0 day
    uint16_t time; // bits 15-11 hour, 10-5 minute, 4-0 seconds / 2
};

// Month 0 reads as January and 13 to 15 as December; day 0 reads as the 1st (a word stored with
// no date, 0, is 1 January 1980 00:00:00). A day, hour, minute or second past its range carries
// into the next, as the arithmetic gives.
int64_t dos_stamp_to_seconds(DosStamp stamp);
// Times before 1980 give 1 January 1980 00:00:00 and times after 2107 give 31 December 2107
// 23:59:58, the ends of what the words hold; an odd second is dropped.
DosStamp dos_stamp_from_seconds(int64_t seconds);
