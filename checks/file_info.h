// The file-information text both engines exchange: name, NUL, then decimal size, octal time
// (seconds since 1970), octal mode, octal serial number, and optionally the decimal files and bytes
// still to come in the batch, then a NUL.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/dos/dos.h"

// Longest file name either side handles (a host name); longer ones are refused, never cut.
constexpr size_t FILE_INFO_NAME_MAX = 255;
// Room that always holds a built text: the longest name and every field at its widest.
constexpr size_t FILE_INFO_TEXT_MAX = 320;

struct FileInfoRecord {
    uint32_t size;
    uint16_t dos_time;
    uint16_t dos_date;
    // The received name reduced by file_info_safe_name; empty when no usable name came.
    char base_name[FILE_INFO_NAME_MAX + 1];
    // The size field held more than 32 bits could carry (size then reads FFFFFFFFh).
    bool size_overflow;
};

// Why a file cannot be described; the sender reports the text and skips the file.
enum FileInfoRefusal : uint8_t {
    FILE_INFO_OK = 0,
    FILE_INFO_NAME_EMPTY,
    FILE_INFO_NAME_TOO_LONG, // more than FILE_INFO_NAME_MAX bytes
    FILE_INFO_TOO_LARGE,     // 4 GiB or more: the size field cannot express it
};
FileInfoRefusal file_info_refusal(const DosFindRecord& found);
const char* file_info_refusal_text(FileInfoRefusal why); // e.g. "file is 4 GiB or larger"

// Writes the text for a find-first result into out (at least FILE_INFO_TEXT_MAX bytes); returns its
// length including both NULs, or 0 when file_info_refusal refuses the file. The name is sent as
// spelled, lower-cased only when it holds no lower-case letter at all (a DOS-shaped name). The
// batch counters are those of port index `port` (the engines pass their current port's).
size_t file_info_build(uint8_t port, const DosFindRecord& found, char* out);

// Parses a received text of the given length (never read past it, a missing NUL is no fault); sets
// the batch counters of port index `port`.
void file_info_parse(uint8_t port, const char* text, size_t length, FileInfoRecord* record);

// The one rule for a name that came from the other side: keep what follows the last '/', '\' or
// ':'; an empty result, ".", "..", a name with a control character (below 20h, or 7Fh) or longer
// than FILE_INFO_NAME_MAX is no name; '*' and '?' become '_', so that no stored name is a
// pattern. Writes the kept name, or an empty text, into out (at least
// FILE_INFO_NAME_MAX + 1 bytes); returns true when a usable name was kept.
bool file_info_safe_name(const char* name, size_t length, char* out);
