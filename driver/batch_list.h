// The batch of files to send and the caller's name.
#pragma once
#include <cstdint>

constexpr int MAX_BATCH_FILES = 200;

struct FileList {
    char* paths[MAX_BATCH_FILES]; // host paths of any length, as typed or read from a list file
    int16_t count;
};

extern FileList file_list;
extern char caller_name[78];
extern bool caller_known;

void batch_list_reset(); // step 1 of the start-up sequence: count 0, no caller name
void build_batch_list(); // reads run.argv from the fourth parameter on
const char* path_tail(const char* path);
