// DOS packed date and time words <-> seconds since 1970. Every fourth year from 1980 is a leap
// year, which holds up to 2099.
#include "checks/dos_time.h"

namespace {

constexpr uint16_t days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr uint8_t month_length[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint32_t DOS_EPOCH = 315532800u; // 1 January 1980 in seconds since 1970

} // namespace

uint32_t dos_to_unix_time(uint16_t dos_date, uint16_t dos_time) {
    uint32_t y = dos_date >> 9;
    uint32_t m = (dos_date >> 5) & 0x0Fu;
    uint32_t d = dos_date & 0x1Fu;
    // A damaged word must not index outside the month table.
    if (m < 1) m = 1;
    if (m > 12) m = 12;
    uint32_t days = 365u * y + y / 4u + 1u + days_before_month[m - 1];
    if (y % 4u == 0 && m <= 2) days -= 1;
    days += d - 1u; // day 0 wraps back one day, as the arithmetic gives
    uint32_t h = dos_time >> 11;
    uint32_t min = (dos_time >> 5) & 0x3Fu;
    uint32_t s = (dos_time & 0x1Fu) * 2u;
    return days * 86400u + h * 3600u + min * 60u + s + DOS_EPOCH;
}

DosStamp unix_to_dos_time(uint32_t seconds) {
    uint32_t t = seconds > DOS_EPOCH ? seconds - DOS_EPOCH : 0;
    uint32_t of_day = t % 86400u;
    uint16_t time = static_cast<uint16_t>((of_day / 3600u) << 11 | ((of_day / 60u) % 60u) << 5 |
                                          (of_day % 60u) / 2u);
    uint32_t days = t / 86400u;
    uint32_t year = (days / 1461u) * 4u;
    uint32_t in_cycle = days % 1461u;
    bool leap = true;
    if (in_cycle >= 366u) {
        in_cycle -= 366u;
        year += 1u + in_cycle / 365u;
        in_cycle %= 365u;
        leap = false;
    }
    uint32_t month = 0;
    for (; month < 11; ++month) {
        uint32_t length = month_length[month] + (month == 1 && leap ? 1u : 0u);
        if (in_cycle < length) break;
        in_cycle -= length;
    }
    uint16_t date = static_cast<uint16_t>(year << 9 | (month + 1u) << 5 | (in_cycle + 1u));
    return DosStamp{date, time};
}
