// The DOS layer's calendar, which also stamps the files, so the seconds sent for a file are its
// own time and a received time stamps the file as sent. What differs here is the width: the
// file-information text and the YMODEM header carry an unsigned 32-bit count, where the host's
// file times are 64-bit.
#include "checks/dos_time.h"

uint32_t dos_to_unix_time(uint16_t dos_date, uint16_t dos_time) {
    int64_t seconds = dos_stamp_to_seconds(DosStamp{dos_date, dos_time});
    return seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

DosStamp unix_to_dos_time(uint32_t seconds) {
    return dos_stamp_from_seconds(seconds);
}
