// Spelling a name out for the name exchange and reading it back.
#include "ymodem/ym_names.h"

// Fills exactly eleven places and writes no terminator. The first character is copied
// unconditionally, so a leading dot is kept.
void ym_name_spell(const char* name, char out[YM_SPELL_LENGTH]) {
    const char* p = name;
    size_t k = 0;
    if (*p == '\0') {
        out[k++] = ' ';
    } else {
        out[k++] = *p++;
    }
    while (k < YM_SPELL_LENGTH) {
        if (*p == '\0') {
            out[k++] = ' ';
        } else if (*p == '.' && k < 8) {
            out[k++] = ' '; // the dot waits for the ninth place
        } else if (*p == '.') {
            // With ABCDEFGH.TXT the dot is met at k = 8 and skipped, and T takes the ninth place.
            p++;
            out[k++] = *p != '\0' ? *p++ : ' ';
        } else {
            out[k++] = *p++;
        }
    }
}

void ym_name_unspell(const char* stored, char* out) {
    size_t n = 0;
    size_t before_dot = 0;
    bool dot = false;
    for (const char* p = stored; *p != '\0'; p++) {
        char c = *p;
        if (!dot) {
            if (c == ' ' || c == '.') {
                out[n++] = '.';
                dot = true;
                continue;
            }
            // ABCDEFGHTXT has no space: at the first T the dot goes in, then control falls through
            // to store the T itself, giving ABCDEFGH.TXT.
            if (before_dot == 8) {
                out[n++] = '.';
                dot = true;
            } else {
                out[n++] = c;
                before_dot++;
                continue;
            }
        }
        if (c != ' ') out[n++] = c;
    }
    // Eleven spaces, the spelling of an empty name, shrink to a lone dot and end here as an empty
    // string.
    if (n > 0 && out[n - 1] == '.') n--;
    out[n] = '\0';
}
