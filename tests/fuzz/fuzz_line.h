// Hostile input for the fuzz targets: COM1 wired to a pipe that carries the input and then ends
// (carrier lost); what the engine sends goes to a pipe that is drained and dropped. Time is the
// virtual clock, which runs on whenever the program waits, so every time-out ends at once.
#pragma once
#include <cstddef>
#include <cstdint>

// Once per process: virtual clock, a scratch directory as the current directory.
void fuzz_setup();
// Wires COM1 and installs port 0 as the driver does (115200, 8N1, RTS flow). With
// hold_until_reply the input reaches the line only once the engine has sent its first bytes, as
// a peer answers an invitation (an entry point drops whatever it finds waiting when it starts).
void fuzz_line_begin(const uint8_t* data, size_t size, bool hold_until_reply = false);
// Uninstalls the port, detaches COM1, closes the pipes.
void fuzz_line_end();
// Removes every file the run left in the scratch directory.
void fuzz_clean_dir();
