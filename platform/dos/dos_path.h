// Inside the DOS layer: DOS paths to host paths, DOS wildcards and error codes.
#pragma once
#include <cstdint>
#include <string>
#include <sys/stat.h>

// The host path a DOS path names. '\' and '/' both separate; "X:" at the start stands for the
// host root when a separator follows (else the current directory); each component is taken as
// spelled when it exists, else the first case-insensitive match in its directory (by byte order),
// else as given (a file about to be created).
std::string dos_path_to_host(const char* path);
// The host path with what resolving it learnt of its last entry: when looked, exists and st say
// what an lstat of it says now (no second look needed); otherwise nothing is known.
struct DosHostEntry {
    std::string path;
    bool looked;
    bool exists;
    struct stat st;
};
DosHostEntry dos_path_to_host_entry(const char* path);
// Splits a DOS path at its last separator: the directory part as a host path ("." for none) and
// the last component as written.
void dos_path_split(const char* path, std::string* host_dir, std::string* last);
// Whether the path ends in a separator or a drive (its last component, as dos_path_split gives
// it, is empty).
bool dos_path_names_no_entry(const char* path);
// The entry of host_dir that name stands for: exact, else case-insensitive; empty when none.
std::string dos_path_match_entry(const std::string& host_dir, const std::string& name);
// Splits a host path at its last '/': the directory ("." for none, "/" for the root) and the name.
void dos_host_split(const std::string& host_path, std::string* dir, std::string* name);

// The case-insensitive look-up behind dos_path_match_entry, for a name not there as spelled: over
// an index of the directory read once and kept current by the creates and deletes made here
// (dos_index_added, dos_index_removed, given the host path of the entry). Another program's change
// to the directory is seen by its modification time, and the directory is then read again. In a
// big directory a name of few letters is first looked for by trying its other spellings, until
// those tries have cost what a read would. The first match by byte order; empty when none.
std::string dos_index_match(const std::string& host_dir, const std::string& name);
void dos_index_added(const std::string& host_path);
void dos_index_removed(const std::string& host_path);
// Drops every index (the next look-up reads its directory again).
void dos_index_forget();
// How many times a directory has been read into an index.
uint32_t dos_index_reads();

// ASCII letters to upper case, the rest as is: how DOS names compare.
inline char dos_fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool dos_has_wildcards(const std::string& name);
// DOS wildcard match, ASCII case ignored: '*' any run, '?' one character; a pattern ending in ".*"
// also matches a name without a dot ("*.*" matches everything).
bool dos_wildcard_match(const char* pattern, const char* name);

// errno of a failed call on a path -> positive DOS code (2 or 3 told apart by the parent).
int dos_error_from_errno(int err, const std::string& host_path);
