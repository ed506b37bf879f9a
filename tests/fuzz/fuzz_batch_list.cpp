// The batch list on hostile arguments, list files and caller files. Input: the arguments (one a
// line), then two NUL bytes and the content of LIST.TXT, then two NUL bytes and KSUSER.BBS.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/batch_list.h"
#include "driver/run.h"
#include "fuzz_line.h"

namespace {
void put(const char* name, const std::string& content) {
    FILE* f = std::fopen(name, "wb");
    if (f == nullptr) std::abort();
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

std::vector<std::string> split(const std::string& s, const std::string& sep, size_t most) {
    std::vector<std::string> out;
    size_t from = 0;
    while (out.size() + 1 < most) {
        size_t at = s.find(sep, from);
        if (at == std::string::npos) break;
        out.push_back(s.substr(from, at - from));
        from = at + sep.size();
    }
    out.push_back(s.substr(from));
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        fuzz_setup();
        put("A.BIN", "a");
        put("b.bin", "bb");
        put("Mixed Name.Txt", "ccc");
        mkdir("sub", 0700);
        put("sub/d.bin", "dddd");
        ready = true;
    }
    std::string all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts = split(all, std::string("\0\0", 2), 3);
    // Device files would block or never end; the program reads what the sysop names, and the
    // sysop names no such thing.
    for (const std::string& p : parts)
        if (p.find("/dev") != std::string::npos || p.find("/proc") != std::string::npos ||
            p.find("/sys") != std::string::npos)
            return 0;
    put("LIST.TXT", parts.size() > 1 ? parts[1] : "");
    if (parts.size() > 2)
        put("KSUSER.BBS", parts[2]);
    else
        unlink("KSUSER.BBS");

    std::vector<std::string> args = {"ksz", "1", "115200", "SZ"};
    for (const std::string& a : split(parts[0], "\n", 400))
        args.push_back(a.c_str()); // an argument ends at its first NUL, as on a real command line
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    run.argc = int(args.size());
    run.argv = argv.data();

    batch_list_reset();
    build_batch_list();
    if (file_list.count < 0 || file_list.count > MAX_BATCH_FILES) std::abort();
    for (int i = 0; i < file_list.count; ++i) {
        if (file_list.paths[i] == nullptr) std::abort();
        // Only what was found is listed, and it is found again.
        if (file_exists(file_list.paths[i]) != 1) std::abort();
    }
    if (std::memchr(caller_name, 0, CALLER_NAME_SIZE) == nullptr) std::abort();
    if (!caller_known && caller_name[0] != '\0') std::abort();
    // First and second word only: at most one space survives.
    const char* space = std::strchr(caller_name, ' ');
    if (space != nullptr && std::strchr(space + 1, ' ') != nullptr) std::abort();
    batch_list_reset();
    return 0;
}
