// The case-folded index of a directory's entries: read once, then kept current by every create
// and delete made here, so a name that is not there costs one look-up however big the directory.
// Until reading a big directory would pay for itself, a name with few letters is looked for by
// trying its spellings on disk instead.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/dos/dos_path.h"

namespace {

uint32_t folded_hash(const char* s, size_t n) {
    // FNV-1a over the folded bytes.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<uint8_t>(dos_fold(s[i]));
        h *= 16777619u;
    }
    return h;
}

bool folded_equal(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (dos_fold(a[i]) != dos_fold(b[i])) return false;
    return true;
}

// An open-addressed table of the names, which lie one after another in one block of memory.
struct Slot {
    uint32_t hash;
    uint32_t at;     // offset of the name in the block plus one; EMPTY or GONE when none
    uint32_t length; // of the name
};
constexpr uint32_t EMPTY = 0;
constexpr uint32_t GONE = UINT32_MAX;

// What the directory was when the index last matched it: another program's create or delete
// changes its modification time, and the index is then read again.
struct Seen {
    dev_t dev;
    ino_t ino;
    struct timespec mtime;
};

struct DirIndex {
    Seen seen;
    std::vector<char> names;
    std::vector<Slot> slots; // a power of two long
    size_t used;             // slots holding a name or GONE
};

const char* name_of(const DirIndex& index, const Slot& s) {
    return index.names.data() + s.at - 1;
}

bool holds(const DirIndex& index, const Slot& s, const char* name, size_t n, uint32_t hash) {
    return s.at != EMPTY && s.at != GONE && s.hash == hash && s.length == n &&
           folded_equal(name_of(index, s), name, n);
}

void place(std::vector<Slot>& slots, const Slot& s) {
    size_t mask = slots.size() - 1;
    size_t i = s.hash & mask;
    while (slots[i].at != EMPTY)
        i = (i + 1) & mask;
    slots[i] = s;
}

// Room for one more name: the table is kept at most three quarters full (names removed counted
// as there) and made at most half full when it grows.
void make_room(DirIndex& index) {
    if (4 * (index.used + 1) <= 3 * index.slots.size()) return;
    size_t live = 0;
    for (const Slot& s : index.slots)
        if (s.at != EMPTY && s.at != GONE) ++live;
    size_t size = 64;
    while (size < 2 * (live + 1))
        size *= 2;
    std::vector<Slot> fresh(size, Slot{0, EMPTY, 0});
    for (const Slot& s : index.slots)
        if (s.at != EMPTY && s.at != GONE) place(fresh, s);
    index.slots.swap(fresh);
    index.used = live;
}

void insert(DirIndex& index, const char* name, size_t n) {
    make_room(index);
    uint32_t at = static_cast<uint32_t>(index.names.size() + 1);
    index.names.insert(index.names.end(), name, name + n);
    place(index.slots, Slot{folded_hash(name, n), at, static_cast<uint32_t>(n)});
    ++index.used;
}

// The slot of the entry spelled exactly as name, or nullptr.
Slot* exact_slot(DirIndex& index, const std::string& name) {
    uint32_t hash = folded_hash(name.data(), name.size());
    size_t mask = index.slots.size() - 1;
    for (size_t i = hash & mask; index.slots[i].at != EMPTY; i = (i + 1) & mask) {
        Slot& s = index.slots[i];
        if (holds(index, s, name.data(), name.size(), hash) &&
            std::memcmp(name_of(index, s), name.data(), name.size()) == 0)
            return &s;
    }
    return nullptr;
}

std::string first_match(const DirIndex& index, const std::string& name) {
    uint32_t hash = folded_hash(name.data(), name.size());
    size_t mask = index.slots.size() - 1;
    const char* best = nullptr;
    for (size_t i = hash & mask; index.slots[i].at != EMPTY; i = (i + 1) & mask) {
        const Slot& s = index.slots[i];
        if (!holds(index, s, name.data(), name.size(), hash)) continue;
        const char* spelled = name_of(index, s);
        if (best == nullptr || std::memcmp(spelled, best, name.size()) < 0) best = spelled;
    }
    return best ? std::string(best, name.size()) : std::string();
}

// Every entry of the open directory fd into index; false when it cannot be read. Large reads:
// a call per quarter megabyte, not per 32 KiB. The names are gathered first and the table is made
// once at its final size, so a big directory is hashed once and never moved from table to table.
bool read_entries(int fd, off_t dir_bytes, DirIndex& index) {
    // A directory's size bounds the bytes of its names; the room is only reserved, not touched.
    constexpr off_t MOST_RESERVED = 64 * 1024 * 1024;
    index.names.reserve(static_cast<size_t>(std::min(dir_bytes, MOST_RESERVED)));
    std::vector<Slot> found;
    found.reserve(static_cast<size_t>(std::min(dir_bytes, MOST_RESERVED) / 24));
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        ssize_t got = getdents64(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        for (ssize_t off = 0; off < got;) {
            const struct dirent64* e = reinterpret_cast<const struct dirent64*>(&buffer[off]);
            off += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            size_t n = std::strlen(name);
            uint32_t at = static_cast<uint32_t>(index.names.size() + 1);
            index.names.insert(index.names.end(), name, name + n);
            found.push_back(Slot{folded_hash(name, n), at, static_cast<uint32_t>(n)});
        }
    }
    size_t size = 64;
    while (size < 2 * (found.size() + 1))
        size *= 2;
    index.slots.assign(size, Slot{0, EMPTY, 0});
    for (const Slot& s : found)
        place(index.slots, s);
    index.used = found.size();
    return true;
}

std::unordered_map<std::string, DirIndex> indexes;
uint32_t reads;

// Spellings tried on disk in a directory with no index yet, against what reading it would cost.
std::unordered_map<std::string, uint64_t> tried;

// The last spellings tried, kept while the directory is unchanged: a received file's name is
// looked up by its check and then by its create.
struct Tried {
    std::string dir;
    std::string name;
    Seen seen;
    std::string found;
};
Tried last_tried;

// A name with more letters than this is never looked for by its spellings (2^letters tries).
constexpr int PROBE_LETTERS = 6;
// Below this many bytes of directory (some hundreds of entries), reading it is cheap anyway.
constexpr off_t PROBE_FROM_BYTES = 64 * 1024;
// A look-up of a name not there that the file system has not been asked for before (a new
// upload's other spellings) costs what reading some 20 entries does, and an entry takes some 35
// bytes of a directory's size: spellings are tried until they have cost what the read would
// have, then it is read (never more than twice the cheaper of the two ways).
constexpr off_t BYTES_PER_PROBE = 20 * 35;

std::string dir_key(const std::string& host_dir) {
    return host_dir.empty() ? std::string(".") : host_dir;
}

bool look(const std::string& dir, Seen* seen, off_t* size = nullptr) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return false;
    *seen = Seen{st.st_dev, st.st_ino, st.st_mtim};
    if (size) *size = st.st_size;
    return true;
}

bool same(const Seen& a, const Seen& b) {
    return a.dev == b.dev && a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether name is looked for by its spellings rather than by reading the directory of this size.
bool probe_instead(const std::string& dir, off_t size, const std::string& name) {
    if (size < PROBE_FROM_BYTES) return false;
    int n = 0;
    for (char c : name)
        if (is_letter(c) && ++n > PROBE_LETTERS) return false;
    // Tried only if even trying every spelling stays within what the read would cost.
    uint64_t most = (uint64_t(1) << n) - 1;
    return tried[dir] + most <= static_cast<uint64_t>(size / BYTES_PER_PROBE);
}

// The first by byte order of name's other spellings that is an entry of dir (the spelling given
// was looked for already). Upper case sorts before lower, so counting up through the letters'
// cases, the first letter the highest, goes in byte order. The look-ups made are counted in
// tried.
std::string first_spelling(const std::string& dir, const std::string& name) {
    uint64_t& spent = tried[dir];
    std::vector<size_t> at;
    for (size_t i = 0; i < name.size(); ++i)
        if (is_letter(name[i])) at.push_back(i);
    std::string prefix = dir == "." ? std::string() : dir.back() == '/' ? dir : dir + "/";
    std::string path = prefix + name;
    size_t n = at.size();
    for (uint32_t bits = 0; bits < (1u << n); ++bits) {
        for (size_t k = 0; k < n; ++k) {
            char c = dos_fold(name[at[k]]);
            if (bits & (1u << (n - 1 - k))) c = static_cast<char>(c - 'A' + 'a');
            path[prefix.size() + at[k]] = c;
        }
        if (path.compare(prefix.size(), name.size(), name) == 0) continue;
        ++spent;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) return path.substr(prefix.size());
    }
    return std::string();
}

// A new index of dir as it is now; nullptr when the directory cannot be read.
DirIndex* read_index(const std::string& dir, const Seen& now, off_t dir_bytes) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    ++reads;
    DirIndex& index = indexes[dir];
    index.names.clear();
    // The time is taken before the read: a change made while it reads is seen next time.
    index.seen = now;
    bool ok = read_entries(fd, dir_bytes, index);
    close(fd);
    if (!ok) {
        indexes.erase(dir);
        return nullptr;
    }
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
    Seen now;
    off_t size = 0;
    if (!look(dir, &now, &size)) {
        indexes.erase(dir);
        return std::string();
    }
    auto it = indexes.find(dir);
    if (it != indexes.end() && same(it->second.seen, now)) return first_match(it->second, name);
    // An index behind the directory is read again or dropped: the creates made here would not
    // bring it up to date.
    if (it != indexes.end()) indexes.erase(it);
    if (last_tried.name == name && last_tried.dir == dir && same(last_tried.seen, now))
        return last_tried.found;
    if (probe_instead(dir, size, name)) {
        last_tried = Tried{dir, name, now, first_spelling(dir, name)};
        return last_tried.found;
    }
    DirIndex* index = read_index(dir, now, size);
    return index ? first_match(*index, name) : std::string();
}

void dos_index_added(const std::string& host_path) {
    std::string dir, name;
    dos_host_split(host_path, &dir, &name);
    DirIndex* index = known(dir);
    if (index != nullptr && exact_slot(*index, name) == nullptr)
        insert(*index, name.data(), name.size());
}

void dos_index_removed(const std::string& host_path) {
    std::string dir, name;
    dos_host_split(host_path, &dir, &name);
    DirIndex* index = known(dir);
    if (index == nullptr) return;
    if (Slot* s = exact_slot(*index, name)) s->at = GONE;
}

void dos_index_forget() {
    indexes.clear();
    tried.clear();
    last_tried = Tried{};
}

uint32_t dos_index_reads() {
    return reads;
}
