// DOS services over POSIX. Results: a value >= 0, or the negated DOS error code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/machine/vectors.h"

// DOS error codes
constexpr int DOS_EINVFNC = 1;  // invalid function (e.g. a seek before the start)
constexpr int DOS_ENOFILE = 2;  // file not found
constexpr int DOS_ENOPATH = 3;  // path not found
constexpr int DOS_EMFILE = 4;   // too many open files
constexpr int DOS_EACCES = 5;   // access denied
constexpr int DOS_EBADF = 6;    // invalid handle
constexpr int DOS_EINVACC = 12; // invalid access code
constexpr int DOS_ENMFILE = 18; // no more files (find-next)

// Interrupt vectors (functions 35h and 25h)
InterruptHandler dos_get_vector(uint8_t vector);
void dos_set_vector(uint8_t vector, InterruptHandler handler);

// Attributes
constexpr uint8_t DOS_ATTR_READONLY = 0x01;
constexpr uint8_t DOS_ATTR_HIDDEN = 0x02;
constexpr uint8_t DOS_ATTR_SYSTEM = 0x04;
constexpr uint8_t DOS_ATTR_LABEL = 0x08;
constexpr uint8_t DOS_ATTR_DIRECTORY = 0x10;
constexpr uint8_t DOS_ATTR_ARCHIVE = 0x20;

constexpr size_t DOS_NAME_MAX = 255;

// The disk transfer area find-first reports into.
struct DosFindRecord {
    uint8_t attribute;
    uint16_t time; // DOS time word, UTC
    uint16_t date; // DOS date word, UTC
    uint32_t size; // low 32 bits; size_high holds the rest for files of 4 GiB or more
    uint32_t size_high;
    char name[DOS_NAME_MAX + 1]; // host spelling
};
DosFindRecord* dos_get_dta();
void dos_set_dta(DosFindRecord* dta);
// Paths: '\' and '/' both separate, "C:" stands for the host root, each component is matched as
// spelled and then without regard to ASCII case; results keep the host spelling.
//
// Function 4Eh: first match of a path whose last component may hold * and ?, into the DTA.
// Regular files only (directories, devices, FIFOs and sockets never match); the read-only and
// archive bits never filter, hidden and system only widen and no host file has them, so every mask
// finds every regular file. Matches come in byte order of their names. Returns 0, -DOS_ENOFILE
// or -DOS_ENOPATH. The search state belongs to the DTA that was current, as on DOS.
int dos_find_first(const char* pattern, uint8_t attributes);
// Function 4Fh: next match of the search begun on the current DTA; -DOS_ENMFILE when done.
int dos_find_next();
// A name that came from the line is never a pattern: like find-first with * and ? taken as
// ordinary characters, resolving to exactly the file dos_open and dos_create would use.
int dos_find_exact(const char* path, uint8_t attributes);
// Whether dos_find_exact finds a regular file there (1 or 0); leaves the DTA alone.
int dos_file_exists_exact(const char* path);

// Open access codes (low bits) and sharing codes (bits 4-6). Sharing is kept among all openers
// through this layer, also across processes (open-file-description locks on the file); the
// compatibility code counts as deny-none. A conflict is -DOS_EACCES.
constexpr uint8_t DOS_OPEN_READ = 0x00;
constexpr uint8_t DOS_OPEN_WRITE = 0x01;
constexpr uint8_t DOS_OPEN_READWRITE = 0x02;
constexpr uint8_t DOS_SHARE_COMPAT = 0x00;
constexpr uint8_t DOS_SHARE_DENY_ALL = 0x10;
constexpr uint8_t DOS_SHARE_DENY_WRITE = 0x20;
constexpr uint8_t DOS_SHARE_DENY_READ = 0x30;
constexpr uint8_t DOS_SHARE_DENY_NONE = 0x40;

int dos_open(const char* path, uint8_t mode);               // handle or -error
int dos_create(const char* path, uint8_t attributes);       // truncates
int32_t dos_read(int handle, void* buffer, uint32_t count); // bytes read (0 at end) or -error
int32_t dos_write(int handle, const void* buffer, uint32_t count); // short count when disk full
constexpr int DOS_SEEK_SET = 0;
constexpr int DOS_SEEK_CUR = 1;
constexpr int DOS_SEEK_END = 2;
int64_t dos_seek(int handle, int64_t offset, int whence); // new position or -error
int dos_close(int handle);
int dos_delete(const char* path);
int dos_set_file_time(int handle, uint16_t time, uint16_t date);   // function 5701h
int dos_get_file_time(int handle, uint16_t* time, uint16_t* date); // function 5700h

// Received files. A name from the line may meet an entry someone left in the receive directory; a
// link there must not carry a write anywhere else, nor may a second name of the same file.
// dos_entry_kind looks at the entry the name resolves to (as dos_open and dos_create resolve it,
// so also through the case-insensitive match) without following a link: DOS_ENTRY_NONE when there
// is none, DOS_ENTRY_FILE for a regular file with no other name, DOS_ENTRY_OTHER for anything else
// (a symbolic link, directory, device, FIFO or socket, or a regular file with more than one
// name), or -error when the entry cannot be examined.
constexpr int DOS_ENTRY_NONE = 0;
constexpr int DOS_ENTRY_FILE = 1;
constexpr int DOS_ENTRY_OTHER = 2;
int dos_entry_kind(const char* path);
// dos_open and dos_create for a received file: they take only what dos_entry_kind calls
// DOS_ENTRY_FILE (or nothing, for a create), never follow a link, and check again what they opened
// before anything is cut off; everything else is -DOS_EACCES and is left as it was.
int dos_open_received(const char* path, uint8_t mode);
int dos_create_received(const char* path, uint8_t attributes);

// A buffered text stream on a path, read by lines as DOS text mode does: CR before LF dropped,
// Ctrl-Z ends the stream.
struct DosTextStream;
DosTextStream* dos_text_open(const char* path); // read-only, deny-none
// The stream on a handle open for reading; it owns the handle from then on (closed with it).
DosTextStream* dos_text_fdopen(int handle);
// fgetc(): the next byte, or -1 at end of stream.
int dos_text_getc(DosTextStream* stream);
// fgets(): up to size-1 bytes, keeps the LF; nullptr at end of stream.
char* dos_text_gets(char* buffer, int size, DosTextStream* stream);
void dos_text_close(DosTextStream* stream);
// errno-style DOS error of the last failed text open (0 when none).
int dos_text_error();

// Time of day (local time, function 2Ch) and date (2Ah)
struct DosTime {
    uint8_t hour, minute, second, hundredths;
};
struct DosDate {
    uint16_t year;
    uint8_t month, day, weekday;
};
DosTime dos_get_time();
DosDate dos_get_date();

uint8_t dos_version_major();              // 5
uint8_t dos_version_minor();              // 0
const char* dos_getenv(const char* name); // nullptr when unset
// Current directory in DOS form, "C:\" + host path; returns length, or -error if it does not fit.
int dos_current_dir(char* buffer, size_t size);
// The host path a DOS path names now (as dos_open would resolve it); returns its length, or
// -error if it does not fit.
int dos_host_path(const char* path, char* buffer, size_t size);
int32_t dos_write_handle(int handle, const void* buffer, uint32_t count); // handles 1 and 2
[[noreturn]] void dos_exit(int code);

// Waits a whole second the way a DOS program sleeps: through the idle call, port kept served.
void dos_sleep_seconds(unsigned seconds);
