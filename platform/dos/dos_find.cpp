// Find-first and find-next over host directories, and the disk transfer area they report into.
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/dos_path.h"
#include "platform/dos/dos_stamp.h"

namespace {

DosFindRecord default_dta;
// Never null: dos_set_dta turns a null into default_dta, so searches and reports can write through
// it unchecked, and a null dta in a Search can mean no owner.
DosFindRecord* current_dta = &default_dta;

// DOS keeps a search in the DTA it reports into; here a few searches are kept by DTA address, the
// oldest given up first.
struct Search {
    DosFindRecord* dta = nullptr;
    std::string dir;
    std::vector<std::string> names;
    size_t next = 0;
    unsigned long age = 0;
};
constexpr int SEARCHES = 8;
Search searches[SEARCHES];
unsigned long search_clock;

// Returns the slot already tied to this DTA, else clears the one with the lowest age and ties it.
// Slots never used have age 0 while the clock hands out 1 and up, so they are taken before a live
// search is dropped.
Search& search_for(DosFindRecord* dta) {
    Search* oldest = &searches[0];
    for (Search& s : searches) {
        if (s.dta == dta) return s;
        if (s.age < oldest->age) oldest = &s;
    }
    *oldest = Search{};
    oldest->dta = dta;
    return *oldest;
}

// Fills the record from what stat said of a regular file; false for anything else.
bool fill(const struct stat& st, const std::string& name, DosFindRecord* out) {
    if (!S_ISREG(st.st_mode) || name.size() > DOS_NAME_MAX) return false;
    out->attribute = DOS_ATTR_ARCHIVE;
    if ((st.st_mode & S_IWUSR) == 0) out->attribute |= DOS_ATTR_READONLY;
    DosStamp stamp = dos_stamp_from_seconds(st.st_mtime);
    out->time = stamp.time;
    out->date = stamp.date;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    out->size = static_cast<uint32_t>(size);
    out->size_high = static_cast<uint32_t>(size >> 32);
    std::memcpy(out->name, name.c_str(), name.size() + 1);
    return true;
}

// Fills the record from a regular file; false for anything else.
bool describe(const std::string& dir, const std::string& name, DosFindRecord* out) {
    std::string host = (dir == ".") ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
    struct stat st;
    return stat(host.c_str(), &st) == 0 && fill(st, name, out);
}

// The last component of a path as written, and whether the whole path is already a host path
// (no drive, no backslash), which names the same file when every component exists as spelled.
const char* last_of(const char* path, bool* host_form) {
    const char* last = path;
    *host_form = !(path[0] != '\0' && path[1] == ':');
    for (const char* p = path; *p; ++p) {
        if (*p == '\\') *host_form = false;
        if (*p == '\\' || *p == '/' || (p == path + 1 && *p == ':')) last = p + 1;
    }
    return last;
}

int report_next(Search& s) {
    while (s.next < s.names.size()) {
        // The index moves on before the entry is examined, so a directory or a file deleted since
        // the listing is skipped for good and not tried again.
        const std::string& name = s.names[s.next++];
        if (describe(s.dir, name, s.dta)) return 0;
    }
    s.dta = nullptr; // done: the slot is free again
    return -DOS_ENMFILE;
}

int directory_error(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -DOS_ENOPATH;
    return 0;
}

} // namespace

DosFindRecord* dos_get_dta() {
    return current_dta;
}

void dos_set_dta(DosFindRecord* dta) {
    current_dta = dta ? dta : &default_dta;
}

int dos_find_first(const char* pattern, uint8_t attributes) {
    bool host_form;
    if (!dos_has_wildcards(last_of(pattern, &host_form)))
        return dos_find_exact(pattern, attributes);
    std::string dir, last;
    dos_path_split(pattern, &dir, &last);
    Search& s = search_for(current_dta);
    s.age = ++search_clock;
    s.dir = dir;
    s.names.clear();
    s.next = 0;
    if (int e = directory_error(dir); e != 0) {
        s.dta = nullptr;
        return e;
    }
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (dos_wildcard_match(last.c_str(), e->d_name)) s.names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(s.names.begin(), s.names.end());
    return report_next(s) == 0 ? 0 : -DOS_ENOFILE;
}

int dos_find_next() {
    for (Search& s : searches)
        if (s.dta == current_dta && s.dta != nullptr) {
            // A search in use counts as recent, so a ninth DTA pushes out one that has been idle
            // longer.
            s.age = ++search_clock;
            return report_next(s);
        }
    return -DOS_ENMFILE;
}

int dos_find_exact(const char* path, uint8_t) {
    // A finished or abandoned search on this DTA ends here, as a new search does on DOS.
    for (Search& s : searches)
        if (s.dta == current_dta) s.dta = nullptr;
    // A file named as it is spelled on the host is found with one stat; anything else (another
    // letter case, a DOS form, no such file) the long way.
    bool host_form;
    std::string tail = last_of(path, &host_form);
    struct stat st;
    if (host_form && !tail.empty() && tail != "." && tail != ".." && stat(path, &st) == 0 &&
        fill(st, tail, current_dta))
        return 0;
    std::string dir, last;
    dos_path_split(path, &dir, &last);
    if (int e = directory_error(dir); e != 0) return e;
    if (last.empty() || last == "." || last == "..") return -DOS_ENOFILE;
    std::string name = dos_path_match_entry(dir, last);
    if (name.empty() || !describe(dir, name, current_dta)) return -DOS_ENOFILE;
    return 0;
}

// Runs the lookup on a DTA of its own, because dos_find_exact ends the search on the current DTA
// and writes its result there. The caller's DTA must be put back before own goes out of scope.
int dos_file_exists_exact(const char* path) {
    DosFindRecord own;
    DosFindRecord* saved = dos_get_dta();
    dos_set_dta(&own);
    int result = dos_find_exact(path, DOS_ATTR_READONLY | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM);
    dos_set_dta(saved);
    return result == 0 ? 1 : 0;
}
