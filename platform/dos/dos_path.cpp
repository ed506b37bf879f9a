// DOS path translation, wildcards and error codes.
#include "platform/dos/dos_path.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "platform/dos/dos.h"

namespace {

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Host directory to start from and where the components begin.
const char* path_start(const char* path, std::string* base) {
    const char* p = path;
    bool drive = ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
    if (drive) p += 2;
    base->assign(1, is_separator(*p) ? '/' : '.');
    return p;
}

} // namespace

namespace {

// The entry of host_dir that name stands for (empty when none), and in *last what the look at
// the spelling given found, when that settles what the entry is.
std::string match_entry(const std::string& host_dir, const std::string& name, DosHostEntry* last) {
    if (lstat(join(host_dir, name).c_str(), &last->st) == 0) {
        last->looked = last->exists = true;
        return name;
    }
    int err = errno;
    std::string found = dos_index_match(host_dir, name);
    last->looked = found.empty() && err == ENOENT;
    last->exists = false;
    return found;
}

} // namespace

std::string dos_path_match_entry(const std::string& host_dir, const std::string& name) {
    DosHostEntry last;
    return match_entry(host_dir, name, &last);
}

void dos_host_split(const std::string& host_path, std::string* dir, std::string* name) {
    std::string::size_type slash = host_path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *name = host_path;
        return;
    }
    *dir = slash == 0 ? "/" : host_path.substr(0, slash);
    *name = host_path.substr(slash + 1);
}

DosHostEntry dos_path_to_host_entry(const char* path) {
    DosHostEntry entry;
    entry.looked = false;
    std::string& host = entry.path;
    const char* p = path_start(path, &host);
    while (*p) {
        while (is_separator(*p))
            ++p;
        const char* end = p;
        while (*end && !is_separator(*end))
            ++end;
        if (end == p) break;
        std::string component(p, end);
        p = end;
        entry.looked = false;
        if (component != "." && component != "..") {
            std::string found = match_entry(host, component, &entry);
            if (!found.empty()) component = found;
        }
        host = join(host, component);
    }
    // A trailing separator names the directory, not an entry looked at as a file.
    if (p != path && is_separator(p[-1])) entry.looked = false;
    return entry;
}

std::string dos_path_to_host(const char* path) {
    return dos_path_to_host_entry(path).path;
}

void dos_path_split(const char* path, std::string* host_dir, std::string* last) {
    const char* cut = nullptr;
    // A colon cuts only as the second character, so "C:FILE" splits into "C:" and "FILE"; a later
    // separator overrides it.
    for (const char* p = path; *p; ++p)
        if (is_separator(*p) || (p == path + 1 && *p == ':')) cut = p;
    if (cut == nullptr) {
        *host_dir = ".";
        *last = path;
        return;
    }
    std::string dir(path, cut + 1);
    // Keep the separator on a root ("\", "C:\") or drive ("C:") so the directory stays the same.
    *host_dir = dos_path_to_host(dir.c_str());
    *last = cut + 1;
}

bool dos_path_names_no_entry(const char* path) {
    size_t n = std::strlen(path);
    return n == 0 || is_separator(path[n - 1]) || (n == 2 && path[1] == ':');
}

bool dos_has_wildcards(const std::string& name) {
    return name.find_first_of("*?") != std::string::npos;
}

bool dos_wildcard_match(const char* pattern, const char* name) {
    // Iterative glob with one backtrack point for the last '*'.
    const char* star = nullptr;
    const char* resume = nullptr;
    const char* p = pattern;
    const char* n = name;
    while (*n) {
        if (*p == '*') {
            star = p++;
            resume = n;
        } else if (*p == '?' || (*p && dos_fold(*p) == dos_fold(*n))) {
            ++p;
            ++n;
        } else if (star) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*')
        ++p;
    if (*p == '\0') return true;
    // "NAME.*" also takes "NAME" with no extension at all.
    if (p[0] == '.' && p[1] == '*') {
        p += 2;
        while (*p == '*')
            ++p;
        return *p == '\0' && std::strchr(name, '.') == nullptr;
    }
    return false;
}

int dos_error_from_errno(int err, const std::string& host_path) {
    switch (err) {
    case ENOENT: {
        // Not found when the directory is there, path not found when it is not.
        std::string parent, name;
        dos_host_split(host_path, &parent, &name);
        struct stat st;
        if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return DOS_ENOFILE;
        return DOS_ENOPATH;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return DOS_ENOPATH;
    case EMFILE:
    case ENFILE:
        return DOS_EMFILE;
    case EBADF:
        return DOS_EBADF;
    default:
        return DOS_EACCES;
    }
}
