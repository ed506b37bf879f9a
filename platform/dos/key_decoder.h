// Inside platform: turns the bytes a terminal sends for keys into BIOS key words
// (scan code << 8 | ASCII). Arrow and function keys' escape sequences become extended keys
// (ASCII 0); an Esc that nothing follows within ESC_ALONE_NS is the Esc key, 011Bh.
#pragma once
#include <cstdint>

constexpr uint64_t ESC_ALONE_NS = 30000000;       // 30 ms
constexpr uint64_t SEQUENCE_LIMIT_NS = 300000000; // an unfinished sequence is dropped after this

struct KeyDecoder {
    uint8_t pending[32]; // bytes of an escape sequence not yet complete
    int count;
    uint64_t since_ns; // when its Esc arrived
};

// Takes one byte read at now_ns; emits the keys it completes.
void key_decoder_feed(KeyDecoder* d, uint8_t byte, uint64_t now_ns, void (*emit)(uint16_t key));
// Called when no byte came: a lone Esc whose time is up becomes the Esc key.
void key_decoder_idle(KeyDecoder* d, uint64_t now_ns, void (*emit)(uint16_t key));
