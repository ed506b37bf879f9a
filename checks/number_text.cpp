// Decimal and octal digits of a 32-bit number.
#include "checks/number_text.h"

// Digits are produced lowest first and then copied out in reverse. 32 places suffice even for
// radix 2, and 0 gives one digit.
char* number_to_text(uint32_t value, unsigned radix, char* dest, size_t* length) {
    if (radix < 2 || radix > 10) radix = 10;
    char digits[32];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % radix);
        value /= radix;
    } while (value != 0);
    *length += static_cast<size_t>(n);
    while (n > 0)
        *dest++ = digits[--n];
    return dest;
}
