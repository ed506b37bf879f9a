// The case-folded index of a directory's entries: read once, then kept current by every create
// and delete made here, so a name that is not there costs one look-up however big the directory.
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "platform/dos/dos_path.h"

namespace {

struct FoldedHash {
    size_t operator()(const std::string& s) const {
        // FNV-1a over the folded bytes.
        uint64_t h = 14695981039346656037ull;
        for (char c : s) {
            h ^= static_cast<uint8_t>(dos_fold(c));
            h *= 1099511628211ull;
        }
        return static_cast<size_t>(h);
    }
};

struct FoldedEqual {
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (dos_fold(a[i]) != dos_fold(b[i])) return false;
        return true;
    }
};

// What the directory was when the index last matched it: another program's create or delete
// changes its modification time, and the index is then read again.
struct Seen {
    dev_t dev;
    ino_t ino;
    struct timespec mtime;
};

struct DirIndex {
    Seen seen;
    std::unordered_multiset<std::string, FoldedHash, FoldedEqual> names;
};

std::unordered_map<std::string, DirIndex> indexes;
uint32_t reads;

std::string dir_key(const std::string& host_dir) {
    return host_dir.empty() ? std::string(".") : host_dir;
}

bool look(const std::string& dir, Seen* seen) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return false;
    *seen = Seen{st.st_dev, st.st_ino, st.st_mtim};
    return true;
}

bool same(const Seen& a, const Seen& b) {
    return a.dev == b.dev && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// The current index of dir, read when it is new or the directory changed under it; nullptr when
// the directory cannot be read.
DirIndex* current(const std::string& dir) {
    Seen now;
    if (!look(dir, &now)) {
        indexes.erase(dir);
        return nullptr;
    }
    auto it = indexes.find(dir);
    if (it != indexes.end() && same(it->second.seen, now)) return &it->second;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        if (it != indexes.end()) indexes.erase(it);
        return nullptr;
    }
    ++reads;
    DirIndex& index = indexes[dir];
    index.names.clear();
    // The time is taken before the read: a change made while it reads is seen next time.
    index.seen = now;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        index.names.emplace(e->d_name);
    }
    closedir(d);
    return &index;
}

// After a change made here: the index takes it, and the directory's new time with it.
DirIndex* known(const std::string& dir) {
    auto it = indexes.find(dir);
    if (it == indexes.end()) return nullptr;
    if (!look(dir, &it->second.seen)) {
        indexes.erase(it);
        return nullptr;
    }
    return &it->second;
}

} // namespace

std::string dos_index_match(const std::string& host_dir, const std::string& name) {
    std::string dir = dir_key(host_dir);
    DirIndex* index = current(dir);
    if (index == nullptr) return std::string();
    auto [first, last] = index->names.equal_range(name);
    std::string best;
    for (auto it = first; it != last; ++it)
        if (best.empty() || best > *it) best = *it;
    return best;
}

namespace {

// The index of host_path's directory after a change made here there, with the entry's name.
DirIndex* changed_index(const std::string& host_path, std::string* name) {
    std::string dir;
    dos_host_split(host_path, &dir, name);
    return known(dir);
}

// The entry spelled exactly as name, among those that fold to it.
auto exact_entry(DirIndex& index, const std::string& name) {
    auto [first, last] = index.names.equal_range(name);
    for (auto it = first; it != last; ++it)
        if (*it == name) return it;
    return index.names.end();
}

} // namespace

void dos_index_added(const std::string& host_path) {
    std::string name;
    DirIndex* index = changed_index(host_path, &name);
    if (index != nullptr && exact_entry(*index, name) == index->names.end())
        index->names.insert(name);
}

void dos_index_removed(const std::string& host_path) {
    std::string name;
    DirIndex* index = changed_index(host_path, &name);
    if (index == nullptr) return;
    auto it = exact_entry(*index, name);
    if (it != index->names.end()) index->names.erase(it);
}

void dos_index_forget() {
    indexes.clear();
}

uint32_t dos_index_reads() {
    return reads;
}
