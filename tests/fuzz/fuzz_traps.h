// The receiving fuzz targets' receive directory: "work" inside the scratch directory, holding
// links to outside files and to an outside directory, a dangling link, a second name of an
// outside file, a FIFO and a directory, planted afresh for every input. The scratch directory
// around it must be exactly as it was after every input: no received byte lands outside the
// receive directory.
#pragma once

// Once per process: the scratch directory (fuzz_setup) with "work" in it, made current.
void fuzz_traps_setup();
// Plants the traps in the receive directory; the first time, records the tree around it.
void fuzz_traps_plant();
// Aborts unless the tree around the receive directory is as recorded.
void fuzz_traps_check();
