// What became of each file of the run: the exit code's test for a failed file, and the board's
// transfer log, one line per file appended to the file named by KSZ_LOG.
#pragma once
#include <cstdint>

enum FileResult {
    FILE_OK,
    FILE_SKIPPED, // by the receiver's choice
    FILE_FAILED,
};

void transfer_log_reset();
// Opens the log once to learn whether it can be written (a warning on stderr when not), before
// the status screen covers the terminal.
void transfer_log_start();
// A file of the batch starts: its name as sent, or the path it is received to.
void transfer_log_begin(const char* name);
bool transfer_log_open();                   // a file begun and not yet ended
void transfer_log_bytes(uint32_t bytes);    // the file's position as last shown
void transfer_log_reason(const char* text); // the latest error text; a final CR LF is dropped
// The receiver refused the file; `why` (e.g. "exists") follows "skipped: " in the log.
void transfer_log_skipped(const char* why = nullptr);
// What a received file did to a local one ("replaced", "appended at N", "resumed at N"): the
// eighth column of a receiving run's lines, empty for a new file.
void transfer_log_note(const char* text);
// The run is ended from outside (a signal, a fatal error): the file in progress is told as
// failed, with the signal's name (SIGTERM, SIGHUP, SIGINT) when one ended it.
void transfer_log_signal(int signal_number);
// Ends the open file (nothing when none is open): FILE_OK turns into FILE_SKIPPED after
// transfer_log_skipped; FILE_FAILED is told with the latest reason. Writes its line.
void transfer_log_end(FileResult result);
// A named file that is not there: its line, without a transfer.
void transfer_log_missing(const char* name);
bool transfer_log_any_failed(); // some file of the run ended FILE_FAILED
