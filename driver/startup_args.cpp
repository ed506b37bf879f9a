// Reading the command line's fixed parameters.
#include "driver/startup.h"

namespace {

// `saturate`: a value beyond the range reads as its nearer end instead of 0.
int64_t read_decimal(const char* text, int64_t low, int64_t high, bool saturate = false) {
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return 0;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > high + 1) { // far out of range; stop before it could overflow
            if (!saturate) return 0;
            return negative ? low : high;
        }
    }
    if (negative) value = -value;
    if (saturate) return value < low ? low : value > high ? high : value;
    return value < low || value > high ? 0 : value;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

int16_t read_port_number(const char* text) {
    return static_cast<int16_t>(read_decimal(text, INT16_MIN, INT16_MAX));
}

// Any larger number runs at 115200, as 57600 does: one past 32 bits reads as the largest.
int32_t read_line_speed(const char* text) {
    return static_cast<int32_t>(read_decimal(text, INT32_MIN, INT32_MAX, true));
}

void read_mode(const char* text, char* direction_letter, char* protocol_letter) {
    char first = text[0];
    // The second character is read only when the first is not NUL, so an empty text is never read
    // past its end.
    char second = first != '\0' ? text[1] : '\0';
    *direction_letter = upper(first);
    *protocol_letter = upper(second);
}
