// The block-protocol receiver on hostile bytes: the block reader, header block 0, names, EOT,
// in every preset row (the first input byte chooses it; row 6 is the YMODEM-G the program runs).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_line.h"
#include "fuzz_traps.h"
#include "ymodem/ymodem.h"

namespace {
// KSZ_FUZZ_VERBOSE=1 shows what the engine reports, for looking at one input.
uint16_t quiet(uint16_t kind, const char* text, uint32_t value) {
    static const bool verbose = std::getenv("KSZ_FUZZ_VERBOSE") != nullptr;
    if (text == nullptr) std::abort();
    if (verbose) std::fprintf(stderr, "[%u %s %u]", kind, text, unsigned(value));
    return 1;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_traps_setup();
    if (size < 1) return 0;
    fuzz_traps_plant();
    fuzz_line_begin(data + 1, size - 1, true);
    YmodemOptions* o = ym_options();
    if (o == nullptr) std::abort();
    *o = ym_presets[data[0] % YM_PRESET_COUNT];
    for (int files = 0; files < 16 && ym_receive("", quiet) == 1; ++files) {
    }
    fuzz_line_end();
    fuzz_traps_check();
    fuzz_clean_dir();
    return 0;
}
