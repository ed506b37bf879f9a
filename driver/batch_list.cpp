// The batch list from the command line and list files, and the caller's name from KSUSER.BBS.
#include "driver/batch_list.h"

#include <cstring>

#include "driver/run.h"
#include "driver/status_screen.h"
#include "driver/transfer_log.h"
#include "kernel/kernel.h"
#include "platform/dos/console.h"

FileList file_list;
char caller_name[CALLER_NAME_SIZE];
bool caller_known;

namespace {

constexpr char CANNOT_OPEN[] = "ERROR: cannot open ";
// What a message may fill of its row: the last column left free, or the cursor would wrap.
constexpr size_t MESSAGE_ROOM = CONSOLE_COLUMNS - 1 - (sizeof CANNOT_OPEN - 1);
// An over-long list line is named by its beginning and three dots, within the row.
constexpr size_t SHOWN_OF_LONG_LINE = MESSAGE_ROOM - 3;
constexpr int WAITING_NAME_SHOWN = 66; // "waiting for " and the name on one line
constexpr uint8_t FIND_FILES = DOS_ATTR_READONLY | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM;

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Written before the status screen is drawn, which starts below it. Cut to the row: a wrapped
// message would run on into the rows the screen takes.
void cannot_open(const char* name) {
    // One blank row before a run of messages, not between them: the rows above the screen hold
    // only eleven.
    static int below_last = 0;
    if (console_wherex() != 1 || console_wherey() != below_last) console_puts("\r\n");
    console_puts(CANNOT_OPEN);
    size_t length = std::strlen(name);
    console_write(name, length < MESSAGE_ROOM ? length : MESSAGE_ROOM);
    console_puts("\r\n");
    below_last = console_wherey();
}

void clear_entries() {
    for (int i = 0; i < file_list.count; ++i) {
        mem_free(file_list.paths[i]);
        file_list.paths[i] = nullptr;
    }
    file_list.count = 0;
}

void read_list_file(const char* path) {
    DosTextStream* stream = open_text_file(path);
    if (stream == nullptr) return;
    static char line[LIST_LINE_SIZE];
    while (file_list.count < MAX_BATCH_FILES) {
        int length = read_list_line(line, LIST_LINE_SIZE, stream);
        if (length == LINE_TOO_LONG) {
            // Named by its beginning: the whole line would fill the screen many times over.
            std::memcpy(line + SHOWN_OF_LONG_LINE, "...", 4);
            cannot_open(line);
            continue;
        }
        if (length <= 0) break;
        add_batch_file(line);
    }
    sys_lock();
    dos_text_close(stream);
    sys_unlock();
}

// While a held file is tried again, one line at the cursor says which; it goes when the wait
// ends, so what follows is written where it would have been.
void show_waiting(const char* path) {
    console_printf("waiting for %.*s", WAITING_NAME_SHOWN, path);
}

void end_waiting() {
    console_gotoxy(1, console_wherey());
    console_clreol();
}

// The list holds names, never patterns, so each entry names the one file that is sent.
void add_entry(const char* dir, size_t dir_length, const char* name) {
    size_t length = dir_length + std::strlen(name);
    if (length >= 0xFFFF) return; // no host path is that long, so it cannot have been found
    char* copy = static_cast<char*>(mem_alloc(static_cast<uint16_t>(length + 1)));
    if (copy == nullptr) return;
    std::memcpy(copy, dir, dir_length);
    std::strcpy(copy + dir_length, name);
    file_list.paths[file_list.count++] = copy;
}

int exists_exactly(const char* path) {
    sys_lock();
    int result = dos_file_exists_exact(path);
    sys_unlock();
    return result;
}

// Every regular file of the pattern's directory that it matches, in name order, under the
// directory as it was typed.
void add_matches(const char* pattern, size_t dir_length) {
    DosFindRecord own;
    sys_lock();
    DosFindRecord* saved = dos_get_dta();
    dos_set_dta(&own);
    int result = dos_find_first(pattern, FIND_FILES);
    dos_set_dta(saved);
    sys_unlock();
    // A pattern that matches nothing is told in the log as a missing file is.
    if (result != 0 && run.direction_letter == 'S') transfer_log_missing(pattern);
    while (result == 0 && file_list.count < MAX_BATCH_FILES) {
        add_entry(pattern, dir_length, own.name);
        sys_lock();
        saved = dos_get_dta();
        dos_set_dta(&own);
        result = dos_find_next();
        dos_set_dta(saved);
        sys_unlock();
    }
}

// A slash starts an option only as a two-character argument: longer ones are host paths.
bool is_option(const char* arg) {
    return arg[0] == '-' || (arg[0] == '/' && arg[1] != '\0' && arg[2] == '\0');
}

} // namespace

void batch_list_reset() {
    clear_entries();
    caller_name[0] = '\0';
    caller_known = false;
}

void build_batch_list() {
    clear_entries();
    for (int i = 4; i < run.argc && file_list.count < MAX_BATCH_FILES; ++i) {
        const char* arg = run.argv[i];
        if (is_option(arg)) {
            if (upper(arg[1]) == 'N') read_caller_name();
        } else if (arg[0] == '@') {
            read_list_file(arg + 1);
        } else {
            add_batch_file(arg);
        }
    }
}

void add_batch_file(const char* path) {
    if (file_list.count >= MAX_BATCH_FILES) return;
    const char* tail = path_tail(path);
    if (std::strpbrk(tail, "*?") != nullptr && !exists_exactly(path)) {
        add_matches(path, static_cast<size_t>(tail - path));
        return;
    }
    if (file_exists(path)) {
        add_entry(path, std::strlen(path), "");
    } else if (run.direction_letter == 'S') {
        // Left out of the batch, but the board that named it learns so from the log.
        transfer_log_missing(path);
    }
}

int file_exists(const char* path) {
    DosFindRecord own;
    sys_lock();
    DosFindRecord* saved = dos_get_dta();
    dos_set_dta(&own);
    int result = dos_find_first(path, FIND_FILES);
    dos_set_dta(saved);
    sys_unlock();
    return result == 0 ? 1 : 0;
}

DosTextStream* open_text_file(const char* path) {
    uint8_t mode = DOS_OPEN_READ;
    if (dos_version_major() >= 3) mode |= DOS_SHARE_DENY_NONE;
    for (int retries = 0;; ++retries) {
        sys_lock();
        int handle = dos_open(path, mode);
        DosTextStream* stream = nullptr;
        if (handle >= 0) {
            stream = dos_text_fdopen(handle);
            if (stream == nullptr) dos_close(handle);
        }
        sys_unlock();
        if (handle >= 0) {
            if (retries > 0) end_waiting();
            if (stream == nullptr) cannot_open(path);
            return stream;
        }
        if (handle == -DOS_EACCES && retries < OPEN_RETRIES) {
            if (retries == 0) show_waiting(path);
            // The operator may stop the run during the retries: it ends within their second.
            operator_stop_arm();
            if (kernel_stop_requested()) {
                end_waiting();
                return nullptr;
            }
            dos_sleep_seconds(1);
            if (kernel_stop_requested()) {
                end_waiting();
                return nullptr;
            }
            continue;
        }
        if (retries > 0) end_waiting();
        if (handle != -DOS_ENOFILE) cannot_open(path);
        return nullptr;
    }
}

int cut_line_end(char* buffer, int size) {
    int i = 0;
    while (i < size - 1 && buffer[i] != '\0' && buffer[i] != '\n' && buffer[i] != '\r')
        ++i;
    buffer[i] = '\0';
    return i;
}

int read_text_line(char* buffer, int size, DosTextStream* stream) {
    sys_lock();
    char* got = dos_text_gets(buffer, size - 3, stream);
    sys_unlock();
    if (got == nullptr || buffer[0] == 0x1A) {
        buffer[0] = '\0';
        return -1;
    }
    return cut_line_end(buffer, size);
}

int read_list_line(char* buffer, int size, DosTextStream* stream) {
    const int most = size - 4;
    int n = 0;
    bool too_long = false;
    sys_lock();
    int c = dos_text_getc(stream);
    bool ended = c < 0;
    while (c >= 0 && c != '\n') {
        if (n < most)
            buffer[n++] = static_cast<char>(c);
        else
            too_long = true;
        c = dos_text_getc(stream);
    }
    sys_unlock();
    buffer[n] = '\0';
    if (ended || buffer[0] == 0x1A) {
        buffer[0] = '\0';
        return -1;
    }
    if (too_long) return LINE_TOO_LONG;
    return cut_line_end(buffer, size);
}

// DOS upper-cased the directory here, which changed nothing on its case-blind disks; host names
// are case-sensitive, so the directory is kept as spelled and names the very directory meant.
void end_with_backslash(char* text) {
    size_t length = std::strlen(text);
    if (length == 0) return;
    if (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
    if (length > 0 && text[length - 1] == '\r') text[--length] = '\0';
    if (length == 0 || text[length - 1] != '\\') {
        text[length++] = '\\';
        text[length] = '\0';
    }
}

void read_caller_name() {
    static const char file_name[] = "KSUSER.BBS";
    // The board's directory: KSPATH, else the current directory; either of any length.
    static char current[4096];
    const char* dir = dos_getenv("KSPATH");
    if (dir == nullptr) dir = dos_current_dir(current, sizeof current) >= 0 ? current : "";
    size_t dir_length = std::strlen(dir);
    size_t room = dir_length + 1 + sizeof file_name;
    if (room > 0xFFFF) {
        cannot_open(dir);
        return;
    }
    char* path = static_cast<char*>(mem_alloc(static_cast<uint16_t>(room)));
    if (path == nullptr) return;
    std::memcpy(path, dir, dir_length + 1);
    end_with_backslash(path);
    std::strcat(path, file_name);
    DosTextStream* stream = open_text_file(path);
    mem_free(path);
    if (stream == nullptr) return;

    read_text_line(caller_name, CALLER_NAME_SIZE, stream);
    sys_lock();
    dos_text_close(stream);
    sys_unlock();

    // The line begins with two characters that are not part of the name.
    size_t length = std::strlen(caller_name);
    if (length < 2) {
        caller_name[0] = '\0';
    } else {
        std::memmove(caller_name, caller_name + 2, length - 1);
    }
    // First and second word: the name ends at the first space or semicolon after the first space.
    if (char* space = std::strchr(caller_name, ' ')) {
        char* end = space + 1 + std::strcspn(space + 1, " ;");
        *end = '\0';
    }
    caller_known = true;
}

const char* path_tail(const char* path) {
    const char* tail = path;
    for (const char* p = path; *p; ++p)
        if (*p == ':' || *p == '\\' || *p == '/') tail = p + 1;
    return tail;
}
