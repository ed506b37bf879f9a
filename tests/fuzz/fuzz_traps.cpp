#include "fuzz_traps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/receive_traps.h"
#include "fuzz_line.h"

namespace {
traps::Tree outside;
} // namespace

void fuzz_traps_setup() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz_setup();
    // A directory of our own inside the scratch directory, so its parent can be checked.
    mkdir("work", 0700);
    if (chdir("work") != 0) std::abort();
}

void fuzz_traps_plant() {
    if (!traps::plant_all("..", ".")) std::abort();
    if (outside.empty()) outside = traps::tree("..", "work");
}

void fuzz_traps_check() {
    if (traps::tree("..", "work") != outside) std::abort();
}
