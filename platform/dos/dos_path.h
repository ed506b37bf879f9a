// Inside the DOS layer: DOS paths to host paths, DOS wildcards, stamps and error codes.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

// The host path a DOS path names. '\' and '/' both separate; "X:" at the start stands for the
// host root when a separator follows (else the current directory); each component is taken as
// spelled when it exists, else the first case-insensitive match in its directory (by byte order),
// else as given (a file about to be created).
std::string dos_path_to_host(const char* path);
// Splits a DOS path at its last separator: the directory part as a host path ("." for none) and
// the last component as written.
void dos_path_split(const char* path, std::string* host_dir, std::string* last);
// The entry of host_dir that name stands for: exact, else case-insensitive; empty when none.
std::string dos_path_match_entry(const std::string& host_dir, const std::string& name);

bool dos_has_wildcards(const std::string& name);
// DOS wildcard match, ASCII case ignored: '*' any run, '?' one character; a pattern ending in ".*"
// also matches a name without a dot ("*.*" matches everything).
bool dos_wildcard_match(const char* pattern, const char* name);

// File stamps are UTC. Years before 1980 read as 1 January 1980 00:00:00.
void dos_stamp_from_host(time_t t, uint16_t* time, uint16_t* date);
time_t dos_stamp_to_host(uint16_t time, uint16_t date);

// errno of a failed call on a path -> positive DOS code (2 or 3 told apart by the parent).
int dos_error_from_errno(int err, const std::string& host_path);
