// The whole ZMODEM receiver on hostile bytes, with the driver's options: offers, names, data,
// commands. Received files land in a scratch directory that must hold nothing else afterwards.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/receive_traps.h"
#include "fuzz_line.h"
#include "zmodem/zm_context.h"
#include "zmodem/zmodem.h"

namespace {
// KSZ_FUZZ_VERBOSE=1 shows what the engine reports, for looking at one input.
uint16_t quiet(uint16_t, const char* text, uint16_t) {
    static const bool verbose = std::getenv("KSZ_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "[%s]", text);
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
        // A directory of our own inside the scratch directory, so its parent can be checked.
        mkdir("work", 0700);
        if (chdir("work") != 0) std::abort();
        nested = true;
    }
    static traps::Tree outside;
    plant_and_record(&outside);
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
    check_outside_untouched(outside);
    fuzz_clean_dir();
    return 0;
}
