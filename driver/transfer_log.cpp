// The per-file outcomes and the KSZ_LOG lines. Each line is written and the log closed again as
// the file ends, so a run that is killed later still leaves every finished file told.
#include "driver/transfer_log.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "driver/run.h"
#include "kernel/kernel.h"
#include "platform/dos/dos.h"

namespace {

constexpr size_t REASON_SIZE = 80;
constexpr size_t NAME_SIZE = 4096;
constexpr size_t NOTE_SIZE = 32;

struct OpenFile {
    bool open;
    bool skipped;
    const char* skip_reason;
    uint32_t bytes;
    int64_t start_hundredths;
    char reason[REASON_SIZE];
    char note[NOTE_SIZE];
    char name[NAME_SIZE];
};

OpenFile current;
// The run is being ended by a signal: whatever held the system lock will never let go of it, and
// nothing else runs any more, so the last line is written without it.
bool ending = false;

void lock() {
    if (!ending) sys_lock();
}
void unlock() {
    if (!ending) sys_unlock();
}
bool any_failed = false;
bool checked = false; // the log was tried once
bool usable = false;

// Hundredths since midnight: 01:02:03.04 gives 3723 * 100 + 4 = 372304. It falls back to 0 at
// midnight, which write_line allows for.
int64_t now_hundredths() {
    DosTime t = dos_get_time();
    return ((t.hour * 60 + t.minute) * 60 + t.second) * 100LL + t.hundredths;
}

int open_log(const char* path) {
    lock();
    int handle = dos_open(path, DOS_OPEN_WRITE | DOS_SHARE_DENY_NONE);
    if (handle == -DOS_ENOFILE) handle = dos_create(path, 0);
    if (handle >= 0 && dos_seek(handle, 0, DOS_SEEK_END) < 0) {
        dos_close(handle);
        handle = -DOS_EACCES;
    }
    unlock();
    return handle;
}

const char* log_path() {
    const char* path = dos_getenv("KSZ_LOG");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

void warn(const char* path) {
    char text[NAME_SIZE + 64];
    int n = std::snprintf(text, sizeof text, "KSZ: cannot write the transfer log %s\r\n", path);
    // snprintf returns the length the full text would have had, so the count is capped at what the
    // buffer holds.
    if (n > 0)
        dos_write_handle(2, text,
                         static_cast<uint32_t>(n < static_cast<int>(sizeof text)
                                                   ? n
                                                   : static_cast<int>(sizeof text) - 1));
}

bool log_ready() {
    const char* path = log_path();
    if (path == nullptr) return false;
    if (checked) return usable;
    checked = true;
    int handle = open_log(path);
    usable = handle >= 0;
    if (usable) {
        lock();
        dos_close(handle);
        unlock();
    } else {
        warn(path);
    }
    return usable;
}

void write_line(const char* result, uint32_t bytes, int64_t hundredths, const char* name,
                const char* note = "") {
    if (!log_ready()) return;
    DosDate d = dos_get_date();
    DosTime t = dos_get_time();
    if (hundredths < 0) hundredths += 24LL * 3600 * 100; // the run went past midnight
    int64_t cps = hundredths > 0 ? static_cast<int64_t>(bytes) * 100 / hundredths : 0;
    // Tabs between the fields: a reason and a name may both hold spaces.
    // A received file's lines have an eighth field after the name, so readers of the first
    // seven see no change.
    const char* note_tab = run.direction_letter == 'R' ? "\t" : "";
    char line[NAME_SIZE + REASON_SIZE + NOTE_SIZE + 96];
    int n = std::snprintf(
        line, sizeof line,
        "%04u-%02u-%02u %02u:%02u:%02u\t%c%c\t%s\t%lu\t%lld.%02lld\t%lld\t%s%s%s\n", d.year,
        d.month, d.day, t.hour, t.minute, t.second, run.direction_letter, run.protocol_letter,
        result, static_cast<unsigned long>(bytes), static_cast<long long>(hundredths / 100),
        static_cast<long long>(hundredths % 100), static_cast<long long>(cps), name, note_tab,
        note);
    if (n <= 0) return;
    if (n >= static_cast<int>(sizeof line)) n = static_cast<int>(sizeof line) - 1;
    int handle = open_log(log_path());
    if (handle < 0) return;
    lock();
    dos_write(handle, line, static_cast<uint32_t>(n));
    dos_close(handle);
    unlock();
}

// What the file holds once it has gone or arrived whole: the engines' last position may be a
// block short of it.
bool size_on_disk(const char* name, uint32_t* size) {
    DosFindRecord found{};
    lock();
    DosFindRecord* saved = dos_get_dta();
    dos_set_dta(&found);
    int r = run.direction_letter == 'S' ? dos_find_first(name, 0) : dos_find_exact(name, 0);
    dos_set_dta(saved);
    unlock();
    if (r < 0) return false;
    *size = found.size;
    return true;
}

} // namespace

void transfer_log_reset() {
    current = OpenFile{};
    any_failed = false;
    checked = false;
    usable = false;
}

void transfer_log_start() {
    log_ready();
}

void transfer_log_begin(const char* name) {
    // Drops whatever an earlier file left behind, including its skipped mark and reason; no line
    // is written for a file still open.
    current = OpenFile{};
    current.open = true;
    current.start_hundredths = now_hundredths();
    std::snprintf(current.name, sizeof current.name, "%s", name);
}

bool transfer_log_open() {
    return current.open;
}

void transfer_log_bytes(uint32_t bytes) {
    if (current.open) current.bytes = bytes;
}

void transfer_log_reason(const char* text) {
    if (!current.open) return;
    size_t n = 0;
    for (; text[n] != '\0' && text[n] != '\r' && text[n] != '\n' && n < REASON_SIZE - 1; ++n)
        current.reason[n] = text[n];
    // Trailing blanks go too; a text of blanks alone leaves an empty reason, logged as "unknown".
    while (n > 0 && current.reason[n - 1] == ' ')
        --n;
    current.reason[n] = '\0';
}

void transfer_log_skipped(const char* why) {
    if (!current.open) return;
    current.skipped = true;
    current.skip_reason = why;
}

void transfer_log_note(const char* text) {
    if (current.open) std::snprintf(current.note, sizeof current.note, "%s", text);
}

void transfer_log_signal(int signal_number) {
    if (!current.open) return;
    const char* name = signal_number == SIGTERM  ? "SIGTERM"
                       : signal_number == SIGHUP ? "SIGHUP"
                       : signal_number == SIGINT ? "SIGINT"
                                                 : nullptr; // another way out: its own reason
    ending = true;
    if (name != nullptr) transfer_log_reason(name);
    transfer_log_end(FILE_FAILED);
    ending = false;
}

void transfer_log_end(FileResult result) {
    if (!current.open) return;
    current.open = false;
    if (result == FILE_OK && current.skipped) result = FILE_SKIPPED;
    char text[REASON_SIZE + 16];
    if (result == FILE_OK)
        std::strcpy(text, "ok");
    else if (result == FILE_SKIPPED && current.skip_reason != nullptr)
        std::snprintf(text, sizeof text, "skipped: %s", current.skip_reason);
    else if (result == FILE_SKIPPED)
        std::strcpy(text, "skipped");
    else
        std::snprintf(text, sizeof text, "failed: %s",
                      current.reason[0] != '\0' ? current.reason : "unknown");
    if (result == FILE_FAILED) any_failed = true;
    if (result == FILE_OK) size_on_disk(current.name, &current.bytes);
    write_line(text, current.bytes, now_hundredths() - current.start_hundredths, current.name,
               current.note);
}

void transfer_log_missing(const char* name) {
    // Zero bytes and zero time log a rate of 0. The open file and any_failed are left as they are.
    write_line("failed: not found", 0, 0, name);
}

bool transfer_log_any_failed() {
    return any_failed;
}
