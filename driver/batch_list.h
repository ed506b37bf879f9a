// The batch of files to send and the caller's name.
#pragma once
#include <cstdint>

#include "platform/dos/dos.h"

constexpr int MAX_BATCH_FILES = 200;
// A list-file line holds a host path of any length the host allows; a longer line is refused.
constexpr int LIST_LINE_SIZE = 4096 + 4;
constexpr int CALLER_NAME_SIZE = 78;
constexpr int OPEN_RETRIES = 30; // access denied: tries again once a second, 31 attempts in all

struct FileList {
    char* paths[MAX_BATCH_FILES]; // host paths of any length, as typed or read from a list file
    int16_t count;
};

extern FileList file_list;
extern char caller_name[CALLER_NAME_SIZE];
extern bool caller_known;

void batch_list_reset();                 // at start-up: count 0, no caller name
void build_batch_list();                 // reads run.argv from the fourth parameter on
const char* path_tail(const char* path); // after the last ':', '\' or '/'

// The pieces build_batch_list is made of.
// Appended when file_exists and the list has room. A name whose last part holds * or ? and that
// names no file as it stands is a pattern: every regular file it matches is appended instead,
// in name order, while there is room.
void add_batch_file(const char* path);
int file_exists(const char* path); // find-first with attributes 7: 1 or 0
// Read-only, deny-none on DOS 3 and later; access denied is tried again OPEN_RETRIES times a
// second apart; then, unless the file simply is not there, "\r\nERROR: cannot open %s\r\n".
DosTextStream* open_text_file(const char* path);
// One line of at most size - 4 characters; -1 at end of file or at a line beginning with Ctrl-Z.
int read_text_line(char* buffer, int size, DosTextStream* stream);
// As read_text_line, but a line longer than size - 4 characters is read to its end, left out,
// and answered with LINE_TOO_LONG (buffer holds its beginning).
constexpr int LINE_TOO_LONG = -2;
int read_list_line(char* buffer, int size, DosTextStream* stream);
int cut_line_end(char* buffer, int size); // NUL at the first NUL, LF, CR or size - 1
void end_with_backslash(char* text);      // line end dropped, '\\' appended; room for one more
void read_caller_name();                  // the caller-name step of the /N option
