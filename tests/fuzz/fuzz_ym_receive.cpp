// The block-protocol receiver on hostile bytes: the block reader, header block 0, names, EOT,
// in every preset row (the first input byte chooses it; row 6 is the YMODEM-G the program runs).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/receive_traps.h"
#include "fuzz_line.h"
#include "ymodem/ymodem.h"

namespace {
// KSZ_FUZZ_VERBOSE=1 shows what the engine reports, for looking at one input.
uint16_t quiet(uint16_t kind, const char* text, uint32_t value) {
    static const bool verbose = std::getenv("KSZ_FUZZ_VERBOSE") != nullptr;
    if (text == nullptr) std::abort();
    if (verbose) std::fprintf(stderr, "[%u %s %u]", kind, text, unsigned(value));
    return 1;
}

// The receive directory ("work", the current directory) holds links to outside files and to an
// outside directory, a dangling link, a second name of an outside file, a FIFO and a directory,
// planted afresh for every input; the scratch directory around it must be exactly as it was
// after every input: no received byte lands outside the receive directory.
void plant_and_record(traps::Tree* outside) {
    if (!traps::plant_all("..", ".")) std::abort();
    if (outside->empty()) *outside = traps::tree("..", "work");
}

void check_outside_untouched(const traps::Tree& outside) {
    if (traps::tree("..", "work") != outside) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool nested = false;
    if (!nested) {
        fuzz_setup();
        mkdir("work", 0700);
        if (chdir("work") != 0) std::abort();
        nested = true;
    }
    if (size < 1) return 0;
    static traps::Tree outside;
    plant_and_record(&outside);
    fuzz_line_begin(data + 1, size - 1, true);
    YmodemOptions* o = ym_options();
    if (o == nullptr) std::abort();
    *o = ym_presets[data[0] % YM_PRESET_COUNT];
    for (int files = 0; files < 16 && ym_receive("", quiet) == 1; ++files) {
    }
    fuzz_line_end();
    check_outside_untouched(outside);
    fuzz_clean_dir();
    return 0;
}
