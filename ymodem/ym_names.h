// The eleven-character form of a file name that the name exchange spells out, and back.
#pragma once
#include <cstddef>

constexpr size_t YM_SPELL_LENGTH = 11;
// Characters a receiver keeps from the exchange: twelve, the last place taking any more.
constexpr size_t YM_SPELL_STORE = 13;

// FOO.TXT -> "FOO     TXT": the name padded with spaces to the dot (up to eight characters),
// the dot dropped, then what follows, padded to eleven.
void ym_name_spell(const char* name, char out[YM_SPELL_LENGTH]);

// "FOO     TXT" -> "FOO.TXT": the first space before a dot becomes the dot and later spaces are
// dropped; after eight characters without a dot one is put in. A dot left at the very end is
// dropped, as a DOS name would ignore it. out has room for YM_SPELL_STORE + 2 bytes.
void ym_name_unspell(const char* stored, char* out);
