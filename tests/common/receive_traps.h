// Entries someone may leave in a receive directory so that the next upload writes elsewhere: links
// to outside files and directories, a dangling link, a second name of an outside file, a FIFO, a
// directory. The receive directory lies inside a scratch root that holds the links' targets; a
// record of the whole tree shows that nothing changed.
#pragma once
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace traps {

struct Trap {
    const char* label;
    const char* entry;   // what is planted in the receive directory
    const char* offered; // the name a sender offers
};

inline const Trap ALL[] = {
    {"link to an outside file", "f.txt", "f.txt"},
    {"dangling link", "g.txt", "g.txt"},
    {"link found without regard to case", "link4.txt", "LINK4.TXT"},
    {"link to a directory", "d.txt", "d.txt"},
    {"second name of an outside file", "h.txt", "h.txt"},
    {"FIFO", "p.txt", "p.txt"},
    {"directory", "sub.txt", "sub.txt"},
};

// An old date, so that an offer of any later date would replace what it names.
constexpr time_t OLD_TIME = 1000000000;

inline void put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    struct utimbuf t {
        OLD_TIME, OLD_TIME
    };
    utime(path.c_str(), &t);
}

// The links' targets in root: an outside file, an outside directory, the outside name of the
// hard-linked file. Idempotent.
inline void plant_targets(const std::string& root) {
    struct stat st;
    if (lstat((root + "/outside.txt").c_str(), &st) != 0)
        put(root + "/outside.txt", "outside: must stay as it is\n");
    mkdir((root + "/outdir").c_str(), 0755);
    if (lstat((root + "/hard_other.txt").c_str(), &st) != 0)
        put(root + "/hard_other.txt", "the other name's content\n");
}

// Plants one trap in rx (a directory in root, so "../" names root). Returns false on failure.
inline bool plant(const Trap& t, const std::string& root, const std::string& rx) {
    plant_targets(root);
    std::string at = rx + "/" + t.entry;
    std::string e = t.entry;
    if (e == "f.txt" || e == "link4.txt") return symlink("../outside.txt", at.c_str()) == 0;
    if (e == "g.txt") return symlink("../made_outside.txt", at.c_str()) == 0;
    if (e == "d.txt") return symlink("../outdir", at.c_str()) == 0;
    if (e == "h.txt") return link((root + "/hard_other.txt").c_str(), at.c_str()) == 0;
    if (e == "p.txt") return mkfifo(at.c_str(), 0644) == 0;
    if (e == "sub.txt") return mkdir(at.c_str(), 0755) == 0 || errno == EEXIST;
    return false;
}

inline bool plant_all(const std::string& root, const std::string& rx) {
    bool ok = true;
    for (const Trap& t : ALL)
        ok = plant(t, root, rx) && ok;
    return ok;
}

// Every entry under root, looked at itself (links not followed): its kind, and for a file its
// size, date, link count and content, for a link its target. `skip` (a name directly in root) is
// left out with everything under it.
using Tree = std::map<std::string, std::string>;

inline void record(const std::string& path, const std::string& rel, Tree* out,
                   const std::string& skip) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    std::string d;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        d = "link -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        d = "file " + std::to_string(st.st_size) + " bytes, time " + std::to_string(st.st_mtime) +
            ", " + std::to_string(st.st_nlink) +
            " names: " + std::string(std::istreambuf_iterator<char>(in), {});
    } else if (S_ISFIFO(st.st_mode)) {
        d = "fifo";
    } else if (S_ISDIR(st.st_mode)) {
        d = "directory";
        std::vector<std::string> names;
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* e = readdir(dir)) {
                std::string n = e->d_name;
                if (n != "." && n != ".." && !(rel.empty() && n == skip)) names.push_back(n);
            }
            closedir(dir);
        }
        for (const std::string& n : names)
            record(path + "/" + n, rel.empty() ? n : rel + "/" + n, out, skip);
    } else {
        d = "other";
    }
    (*out)[rel.empty() ? "." : rel] = d;
}

inline Tree tree(const std::string& root, const std::string& skip = "") {
    Tree t;
    record(root, "", &t, skip);
    return t;
}

} // namespace traps
