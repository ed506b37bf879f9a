// Building and parsing the file-information text.
#include "checks/file_info.h"

#include <cstring>

#include "checks/batch_counters.h"
#include "checks/dos_time.h"
#include "checks/number_text.h"

namespace {

bool has_lower_case(const char* name) {
    for (; *name; ++name)
        if (*name >= 'a' && *name <= 'z') return true;
    return false;
}

// Reads a number of the given radix at text[*pos] (bounded by length), saturating at 32 bits.
uint32_t read_number(const char* text, size_t length, size_t* pos, unsigned radix, bool* overflow) {
    // 64 bits hold the largest step, FFFFFFFFh times 10 plus 9, so the cap below is tested before
    // anything can wrap.
    uint64_t value = 0;
    bool over = false;
    while (*pos < length) {
        // A character below '0' wraps to a huge unsigned value, so the one comparison refuses it
        // as well as digits too large for the radix, such as '8' in octal.
        unsigned digit = static_cast<unsigned char>(text[*pos]) - static_cast<unsigned>('0');
        if (digit >= radix) break;
        value = value * radix + digit;
        if (value > 0xFFFFFFFFull) {
            // Reading goes on after the cap so that the rest of an over-long number is not taken
            // for the next field; 4294967296 gives FFFFFFFFh and overflow.
            value = 0xFFFFFFFFull;
            over = true;
        }
        ++*pos;
    }
    *overflow = over;
    return static_cast<uint32_t>(value);
}

} // namespace

FileInfoRefusal file_info_refusal(const DosFindRecord& found) {
    // Bounded by the array, so a name with no NUL inside it is not read past its end.
    size_t length = strnlen(found.name, sizeof found.name);
    if (length == 0) return FILE_INFO_NAME_EMPTY;
    if (length > FILE_INFO_NAME_MAX) return FILE_INFO_NAME_TOO_LONG;
    if (found.size_high != 0) return FILE_INFO_TOO_LARGE;
    return FILE_INFO_OK;
}

const char* file_info_refusal_text(FileInfoRefusal why) {
    switch (why) {
    case FILE_INFO_OK:
        return "";
    case FILE_INFO_NAME_EMPTY:
        return "file has no name";
    case FILE_INFO_NAME_TOO_LONG:
        return "file name longer than 255 bytes";
    case FILE_INFO_TOO_LARGE:
        return "file is 4 GiB or larger";
    }
    return "file cannot be described";
}

size_t file_info_build(uint8_t port, const DosFindRecord& found, char* out) {
    if (file_info_refusal(found) != FILE_INFO_OK) return 0;
    // length grows in step with p; number_to_text adds its own digits.
    size_t length = 0;
    char* p = out;
    // A name with no lower-case letter is DOS-shaped and goes lower-cased; any other is sent as
    // the host spells it.
    bool fold = !has_lower_case(found.name);
    for (const char* s = found.name; *s; ++s) {
        char c = *s;
        if (fold && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        *p++ = c;
        ++length;
    }
    *p++ = '\0';
    ++length;
    p = number_to_text(found.size, 10, p, &length);
    *p++ = ' ';
    ++length;
    p = number_to_text(dos_to_unix_time(found.date, found.time), 8, p, &length);
    std::memcpy(p, " 0 0", 4);
    p += 4;
    length += 4;
    // The fields are told apart by position alone, so bytes left go out only after a non-zero
    // files count; alone they would be read as files.
    if (uint16_t files = batch_files_left(port); files != 0) {
        *p++ = ' ';
        ++length;
        p = number_to_text(files, 10, p, &length);
        if (uint32_t bytes = batch_bytes_left(port); bytes != 0) {
            *p++ = ' ';
            ++length;
            p = number_to_text(bytes, 10, p, &length);
        }
    }
    *p = '\0';
    // The closing NUL counts too. A.TXT of 1234 bytes, stamped 1 January 1980 00:00:00, with no
    // files left, gives "a.txt", NUL, "1234 2263523000 0 0", NUL: 26 bytes.
    return length + 1;
}

bool file_info_safe_name(const char* name, size_t length, char* out) {
    // Emptied first, so every refusal below leaves an empty text.
    out[0] = '\0';
    size_t start = 0;
    for (size_t i = 0; i < length; ++i)
        if (name[i] == '/' || name[i] == '\\' || name[i] == ':') start = i + 1;
    const char* kept = name + start;
    size_t kept_length = length - start;
    if (kept_length == 0 || kept_length > FILE_INFO_NAME_MAX) return false;
    if ((kept_length == 1 && kept[0] == '.') ||
        (kept_length == 2 && kept[0] == '.' && kept[1] == '.'))
        return false;
    for (size_t i = 0; i < kept_length; ++i) {
        // Unsigned, so that bytes from 80h up are not taken as negative and refused as control
        // characters.
        unsigned char c = static_cast<unsigned char>(kept[i]);
        if (c < 0x20 || c == 0x7F) return false;
    }
    // A stored name must never read as a pattern later (a board's "send DIR/*.*" would then send
    // that one file): the wildcard characters become '_'.
    for (size_t i = 0; i < kept_length; ++i)
        out[i] = kept[i] == '*' || kept[i] == '?' ? '_' : kept[i];
    out[kept_length] = '\0';
    return true;
}

void file_info_parse(uint8_t port, const char* text, size_t length, FileInfoRecord* record) {
    // Everything is cleared first: a text that ends early leaves its missing fields at 0 and no
    // counts from an earlier file.
    set_batch_files_left(port, 0);
    set_batch_bytes_left(port, 0);
    record->size = 0;
    record->dos_time = 0;
    record->dos_date = 0;
    record->size_overflow = false;
    record->base_name[0] = '\0';
    if (text == nullptr) return;

    const void* nul = std::memchr(text, 0, length);
    size_t name_length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : length;
    file_info_safe_name(text, name_length, record->base_name);

    // Size (10), time (8), mode (8), serial number (8), files left (10), bytes left (10).
    constexpr unsigned radix[] = {10, 8, 8, 8, 10, 10};
    // Without a NUL the name takes the whole text and pos lies beyond length, so no field is read.
    size_t pos = name_length + 1;
    for (int field = 0; field < 6; ++field) {
        if (pos >= length || text[pos] == '\0') return;
        bool overflow = false;
        uint32_t value = read_number(text, length, &pos, radix[field], &overflow);
        switch (field) {
        case 0:
            record->size = value;
            record->size_overflow = overflow;
            break;
        case 1: {
            // A time sent as 0 becomes 1 January 1980, while a missing one leaves the date and
            // time words at 0.
            DosStamp stamp = unix_to_dos_time(value);
            record->dos_date = stamp.date;
            record->dos_time = stamp.time;
            break;
        }
        case 4:
            set_batch_files_left(port, value > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(value));
            break;
        case 5:
            set_batch_bytes_left(port, value);
            break;
        default:
            break; // mode and serial number are read and dropped
        }
        // Exactly one character ends a number; a NUL there ends the text.
        if (pos >= length || text[pos] == '\0') return;
        // Two spaces in a row make an empty field, which reads as 0.
        ++pos;
    }
}
