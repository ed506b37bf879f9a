// A scratch directory of real host files, removed with everything in it at the end; and whole
// files read and written in one call.
#pragma once
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Removes the tree, also where a test took the owner's permissions away.
inline void remove_tree(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink(ec) && it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

struct ScratchDir {
    std::string path; // empty when none could be made
    explicit ScratchDir(const char* name = "ksz-test") {
        std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~ScratchDir() {
        if (!path.empty()) remove_tree(path);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The same, with the file's modification (and access) time set to `mtime`.
inline void write_file(const std::string& path, const std::string& data, time_t mtime) {
    write_file(path, data);
    utimbuf t{mtime, mtime};
    utime(path.c_str(), &t);
}
