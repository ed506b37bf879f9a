// The ZMODEM header hunt and subpacket reader on hostile bytes. The first input byte chooses
// escape-all and the subpacket limit; the rest arrives on the line, which then ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_line.h"
#include "kernel/timer.h"
#include "zmodem/zm_context.h"
#include "zmodem/zm_frame.h"

namespace {
// KSZ_FUZZ_VERBOSE=1 shows what the engine reports, for looking at one input.
uint16_t quiet(uint16_t, const char* text, uint16_t) {
    static const bool verbose = std::getenv("KSZ_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "[%s]", text);
    return 1;
}

bool is_header_result(int16_t r) {
    return (r >= -3 && r <= 255) || (r >= GOTCRCE && r <= GOTCRCW);
}
bool is_data_result(int16_t r) {
    return r == ZM_ERROR || r == ZM_TIMEOUT || r == ZM_CARRIER || r == ZCAN ||
           (r >= GOTCRCE && r <= GOTCRCW);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    fuzz_line_begin(data + 1, size - 1);
    zm_init_contexts();
    ZmodemContext* z = zm_context();
    std::memset(static_cast<void*>(z), 0, sizeof *z);
    zm_set_defaults(&z->options);
    z->call.timer = timer_alloc();
    z->call.progress = quiet;
    z->call.rx_timeout = 100;
    z->frame.escape_all = mode & 1;
    const uint16_t max = (mode & 2) ? ZM_BUFFER_DATA : uint16_t(1 + (mode >> 2) * 8);
    static uint8_t buffer[ZM_BUFFER_DATA + 1 + 64];
    static const uint8_t guard = 0xA5;
    std::memset(buffer + max + 1, guard, sizeof buffer - max - 1);

    for (int headers = 0; headers < 4096; ++headers) {
        int16_t r = zm_get_header(*z);
        if (!is_header_result(r)) std::abort();
        if (r == ZM_CARRIER || r == ZM_TIMEOUT) break;
        // Read what follows as subpackets, as the sessions do after these headers (and, in
        // one mode, after any header at all).
        bool data_follows =
            r == ZDATA || r == ZFILE || r == ZSINIT || r == ZCOMMAND || (mode & 0x80);
        for (int k = 0; data_follows && k < 4096; ++k) {
            int16_t d = zm_read_data(*z, max, buffer);
            if (!is_data_result(d)) std::abort();
            if (d >= GOTCRCE && z->frame.rx_data_count > max) std::abort();
            if (d == ZM_CARRIER || d == ZM_TIMEOUT) goto done;
            if (d != GOTCRCG && d != GOTCRCQ) break;
        }
    }
done:
    for (size_t i = max + 1; i < sizeof buffer; ++i)
        if (buffer[i] != guard) std::abort(); // wrote past the room it was given
    timer_free(z->call.timer);
    z->call.timer = nullptr;
    z->call.progress = nullptr;
    fuzz_line_end();
    return 0;
}
