// The ZMODEM engine's entry points, as the transfer driver calls them.
#pragma once
#include <cstdint>

// The driver's progress callback: (kind, NUL-terminated text, value) -> 0 to stop, else go on.
// The ZMODEM engine always passes kind 1 and value 1; everything it reports is in the text.
using ProgressFn = uint16_t (*)(uint16_t kind, const char* text, uint16_t value);

struct ZmodemOptions;

// Options of the calling task's port, reset to their defaults (contexts initialised first).
ZmodemOptions* zm_options();

// Modes of zm_send_file.
constexpr int16_t ZM_MODE_FIRST = 0; // first file: the handshake runs first
constexpr int16_t ZM_MODE_NEXT = 1;  // a further file of the batch
constexpr int16_t ZM_MODE_END = -1;  // send `path` if not empty, then end the batch

// Results of the entry points.
constexpr int16_t ZM_SUCCESS = -1; // all bits set
constexpr int16_t ZM_FAILURE = 0;

// Sends one file (or, with an empty path and ZM_MODE_END, only ends the batch). A file the
// receiver skipped counts as success.
int16_t zm_send_file(const char* path, int16_t mode, ProgressFn progress);

// Receives at most one file into `prefix` + received name: ZM_SUCCESS after a file was received to
// its end, ZM_FAILURE when the batch ended (or a command ran) or the call failed.
int16_t zm_receive(const char* prefix, ProgressFn progress);
