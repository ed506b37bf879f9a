// Numbers as the file-information text and the engines' progress texts write them.
#pragma once
#include <cstddef>
#include <cstdint>

// Digits of value in radix 8 or 10, most significant first, no NUL; returns the advanced
// destination and adds the number of digits to *length.
char* number_to_text(uint32_t value, unsigned radix, char* dest, size_t* length);
