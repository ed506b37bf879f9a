// The file-information text on hostile bytes: parsing never reads past the text or overflows the
// record, the kept name is always a safe one, and what is parsed builds a text that parses back
// to the same size, stamp and name.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "checks/file_info.h"

namespace {
bool safe(const char* name) {
    size_t n = std::strlen(name);
    if (n > FILE_INFO_NAME_MAX) return false;
    if (n == 0) return true;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}
bool has_lower(const char* s) {
    for (; *s; ++s)
        if (*s >= 'a' && *s <= 'z') return true;
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so reading one byte past the text is caught.
    char* text = static_cast<char*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(text, data, size);
    const uint8_t port = size ? data[0] & 7 : 0;

    FileInfoRecord rec;
    std::memset(&rec, 0x55, sizeof rec);
    file_info_parse(port, text, size, &rec);
    if (std::memchr(rec.base_name, 0, sizeof rec.base_name) == nullptr) std::abort();
    if (!safe(rec.base_name)) std::abort();

    char direct[FILE_INFO_NAME_MAX + 1];
    bool kept = file_info_safe_name(text, size, direct);
    if (!safe(direct) || kept != (direct[0] != '\0')) std::abort();

    if (rec.base_name[0] != '\0' && !rec.size_overflow) {
        DosFindRecord found{};
        found.time = rec.dos_time;
        found.date = rec.dos_date;
        found.size = rec.size;
        std::strcpy(found.name, rec.base_name);
        static char built[FILE_INFO_TEXT_MAX];
        size_t n = file_info_build(port, found, built);
        if (n == 0 || n > FILE_INFO_TEXT_MAX) std::abort();
        FileInfoRecord back;
        file_info_parse(port, built, n, &back);
        if (back.size != rec.size) std::abort();
        // A parsed stamp is already a whole even second, so it comes back as it was; with no time
        // field there is no stamp to keep.
        if (rec.dos_date != 0 && (back.dos_date != rec.dos_date || back.dos_time != rec.dos_time))
            std::abort();
        // A name without lower-case letters goes out lower-cased, as DOS names do.
        if (has_lower(rec.base_name) ? std::strcmp(back.base_name, rec.base_name) != 0
                                     : strcasecmp(back.base_name, rec.base_name) != 0)
            std::abort();
    }
    std::free(text);
    return 0;
}
