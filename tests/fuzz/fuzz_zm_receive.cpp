// The whole ZMODEM receiver on hostile bytes, with the driver's options: offers, names, data,
// commands. Received files land in a scratch directory that must hold nothing else afterwards.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_line.h"
#include "fuzz_traps.h"
#include "zmodem/zm_context.h"
#include "zmodem/zmodem.h"

namespace {
// KSZ_FUZZ_VERBOSE=1 shows what the engine reports, for looking at one input.
uint16_t quiet(uint16_t, const char* text, uint16_t) {
    static const bool verbose = std::getenv("KSZ_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "[%s]", text);
    return 1;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_traps_setup();
    fuzz_traps_plant();
    fuzz_line_begin(data, size, true);
    zm_init_contexts();
    ZmodemContext* z = zm_context();
    std::memset(static_cast<void*>(z), 0, sizeof *z);
    zm_set_defaults(&z->options);
    z->receive.new_batch = 1;
    ZmodemOptions* o = zm_options();
    o->management = 7;
    o->conversion = 0;
    o->skip_if_absent = 0;
    o->block_limit = 8192;
    for (int files = 0; files < 16 && zm_receive("", quiet) != ZM_FAILURE; ++files) {
    }
    fuzz_line_end();
    fuzz_traps_check();
    fuzz_clean_dir();
    return 0;
}
