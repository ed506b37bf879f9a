// DOS stamps <-> seconds since 1970 on the Gregorian calendar (2100 is not a leap year), by day
// counts from 1 March of year 0, where a leap day falls at the end of the counted year.
#include "platform/dos/dos_stamp.h"

namespace {

constexpr int64_t DAY = 86400;
constexpr int64_t DAYS_TO_1970 = 719468; // from 1 March of year 0 to 1 January 1970
constexpr int64_t FIRST = 315532800;     // 1 January 1980 00:00:00
constexpr int64_t LAST = 4354819198;     // 31 December 2107 23:59:58

// Days since 1970 of a date from 1980 on (month 1 to 12, day from 1).
int64_t days_from_date(int64_t year, int64_t month, int64_t day) {
    if (month <= 2) year -= 1;
    int64_t era = year / 400;
    int64_t year_of_era = year - era * 400;
    int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - DAYS_TO_1970;
}

} // namespace

int64_t dos_stamp_to_seconds(DosStamp stamp) {
    int64_t year = 1980 + (stamp.date >> 9);
    int64_t month = (stamp.date >> 5) & 0x0F;
    int64_t day = stamp.date & 0x1F;
    if (month < 1) month = 1;
    if (month > 12) month = 12;
    if (day < 1) day = 1;
    int64_t of_day =
        (stamp.time >> 11) * 3600 + ((stamp.time >> 5) & 0x3F) * 60 + (stamp.time & 0x1F) * 2;
    return days_from_date(year, month, day) * DAY + of_day;
}

DosStamp dos_stamp_from_seconds(int64_t seconds) {
    int64_t t = seconds < FIRST ? FIRST : seconds > LAST ? LAST : seconds;
    int64_t of_day = t % DAY;
    int64_t z = t / DAY + DAYS_TO_1970;
    int64_t era = z / 146097;
    int64_t day_of_era = z - era * 146097;
    int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t shifted_month = (5 * day_of_year + 2) / 153; // 0 is March
    int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    DosStamp out;
    out.date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
    out.time =
        static_cast<uint16_t>((of_day / 3600) << 11 | (of_day / 60 % 60) << 5 | of_day % 60 / 2);
    return out;
}
