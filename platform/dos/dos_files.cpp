// File handles over host descriptors: open with access and sharing codes, create, read, write,
// seek, close, delete, and the date and time by handle.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos/dos.h"
#include "platform/dos/dos_path.h"
#include "platform/dos/dos_stamp.h"

namespace {

// Handles 0-4 are the standard devices, as on DOS; files get 5 and up.
constexpr int FIRST_HANDLE = 5;
constexpr int HANDLES = 40;

struct Handle {
    bool used;
    int fd;
    int lock_fd; // the descriptor holding the sharing marks (fd itself, a second one, or -1)
};
Handle handles[HANDLES];

Handle* handle_of(int handle) {
    if (handle < FIRST_HANDLE || handle >= FIRST_HANDLE + HANDLES) return nullptr;
    Handle* h = &handles[handle - FIRST_HANDLE];
    return h->used ? h : nullptr;
}

// Sharing marks: each opener holds shared locks, far beyond any real data, saying what it does
// (reads, writes) and what it forbids others (reading, writing). Open-file-description locks
// conflict between any two opens, in this process or another, and vanish with the descriptor.
constexpr off_t MARK_BASE = 0x7FFFFFFFFFFF0000LL;
enum Mark { MARK_READS, MARK_WRITES, MARK_DENIES_READ, MARK_DENIES_WRITE };

constexpr int MARKS = 4;

// Marks first..first+count-1: placed (a shared lock), or tested for anyone else's (a conflicting
// lock asked after). One call covers a run of marks next to each other.
bool set_marks(int fd, int first, int count) {
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_start = MARK_BASE + first;
    l.l_len = count;
    return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

bool held_elsewhere(int fd, int first, int count) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = MARK_BASE + first;
    l.l_len = count;
    if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
    return l.l_type != F_UNLCK;
}

// Calls f(first, count) for each run of set bits among the marks, until one says false.
template <typename F> bool each_run(unsigned bits, F f) {
    for (int m = 0; m < MARKS;) {
        if ((bits & (1u << m)) == 0) {
            ++m;
            continue;
        }
        int first = m;
        while (m < MARKS && (bits & (1u << m)) != 0)
            ++m;
        if (!f(first, m - first)) return false;
    }
    return true;
}

unsigned bit(bool on, Mark m) {
    return on ? 1u << m : 0u;
}

// Places this open's marks, then checks them against everyone else's; false on a conflict.
bool share(int lock_fd, bool reads, bool writes, bool deny_read, bool deny_write) {
    if (lock_fd < 0) return true;
    unsigned own = bit(reads, MARK_READS) | bit(writes, MARK_WRITES) |
                   bit(deny_read, MARK_DENIES_READ) | bit(deny_write, MARK_DENIES_WRITE);
    if (!each_run(own, [&](int first, int count) { return set_marks(lock_fd, first, count); }))
        return true; // the file system keeps no locks: nothing to share with
    // What this open does, against what others forbid, and what it forbids against what they do.
    unsigned others = bit(reads, MARK_DENIES_READ) | bit(writes, MARK_DENIES_WRITE) |
                      bit(deny_read, MARK_READS) | bit(deny_write, MARK_WRITES);
    return each_run(others,
                    [&](int first, int count) { return !held_elsewhere(lock_fd, first, count); });
}

int free_slot() {
    for (int i = 0; i < HANDLES; ++i)
        if (!handles[i].used) return i;
    return -1;
}

void release(int fd, int lock_fd) {
    if (lock_fd >= 0 && lock_fd != fd) close(lock_fd);
    close(fd);
}

// A regular file with no other name: what a received file may be written into.
bool plain_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Opens host_path with the given flags as a handle; sharing checked before anything is changed.
// A plain_only open takes nothing but a plain file: the entry is examined first (a device or FIFO
// is never opened at all), a link is not followed even if one appears meanwhile, and what was
// opened is checked again before it may be cut off.
int open_handle(const DosHostEntry& entry, int flags, mode_t mode, bool reads, bool writes,
                bool deny_read, bool deny_write, bool truncate, bool plain_only = false) {
    int slot = free_slot();
    if (slot < 0) return -DOS_EMFILE;
    const std::string& host = entry.path;
    struct stat st;
    if (plain_only) {
        if (entry.looked ? entry.exists && !plain_file(entry.st)
                         : lstat(host.c_str(), &st) == 0 && !plain_file(st))
            return -DOS_EACCES;
        flags |= O_NOFOLLOW | O_NOCTTY;
    }
    // Non-blocking so that a FIFO cannot hang the open; only regular files are taken.
    int fd = open(host.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        if (plain_only && errno == ELOOP) return -DOS_EACCES; // a link appeared under the name
        return -dos_error_from_errno(errno, host);
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (plain_only && !plain_file(st))) {
        close(fd);
        return -DOS_EACCES;
    }
    fcntl(fd, F_SETFL, flags); // blocking again; flags holds no O_NONBLOCK
    int lock_fd = fd;
    if (!reads) // a read lock needs a descriptor open for reading
        lock_fd =
            open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (plain_only ? O_NOFOLLOW : 0));
    if (!share(lock_fd, reads, writes, deny_read, deny_write)) {
        release(fd, lock_fd);
        return -DOS_EACCES;
    }
    // An empty file is left alone: cutting it to nothing changes nothing, and on some file
    // systems it makes the close wait for every byte written since to reach the disk.
    if (truncate && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        int err = errno;
        release(fd, lock_fd);
        return -dos_error_from_errno(err, host);
    }
    handles[slot] = Handle{true, fd, lock_fd};
    if (flags & O_CREAT) dos_index_added(host);
    return FIRST_HANDLE + slot;
}

int open_mode(const char* path, uint8_t mode, bool plain_only) {
    uint8_t access = mode & 0x07;
    uint8_t sharing = mode & 0x70;
    if (access > DOS_OPEN_READWRITE || sharing > DOS_SHARE_DENY_NONE) return -DOS_EINVACC;
    int flags = access == DOS_OPEN_READ ? O_RDONLY : access == DOS_OPEN_WRITE ? O_WRONLY : O_RDWR;
    bool deny_read = sharing == DOS_SHARE_DENY_ALL || sharing == DOS_SHARE_DENY_READ;
    bool deny_write = sharing == DOS_SHARE_DENY_ALL || sharing == DOS_SHARE_DENY_WRITE;
    return open_handle(dos_path_to_host_entry(path), flags, 0, access != DOS_OPEN_WRITE,
                       access != DOS_OPEN_READ, deny_read, deny_write, false, plain_only);
}

int create(const char* path, uint8_t attributes, bool plain_only) {
    if (dos_path_names_no_entry(path)) return -DOS_ENOPATH;
    mode_t mode = (attributes & DOS_ATTR_READONLY) ? 0444 : 0666;
    return open_handle(dos_path_to_host_entry(path), O_RDWR | O_CREAT, mode, true, true, false,
                       false, true, plain_only);
}

} // namespace

int dos_open(const char* path, uint8_t mode) {
    return open_mode(path, mode, false);
}

int dos_create(const char* path, uint8_t attributes) {
    return create(path, attributes, false);
}

int dos_open_received(const char* path, uint8_t mode) {
    return open_mode(path, mode, true);
}

int dos_create_received(const char* path, uint8_t attributes) {
    return create(path, attributes, true);
}

int dos_entry_kind(const char* path) {
    if (dos_path_names_no_entry(path)) return -DOS_ENOPATH;
    DosHostEntry entry = dos_path_to_host_entry(path);
    if (!entry.looked) {
        entry.exists = lstat(entry.path.c_str(), &entry.st) == 0;
        if (!entry.exists && errno != ENOENT) return -dos_error_from_errno(errno, entry.path);
    }
    if (!entry.exists) return DOS_ENTRY_NONE;
    return plain_file(entry.st) ? DOS_ENTRY_FILE : DOS_ENTRY_OTHER;
}

int32_t dos_read(int handle, void* buffer, uint32_t count) {
    Handle* h = handle_of(handle);
    if (h == nullptr) return -DOS_EBADF;
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    for (;;) {
        ssize_t n = read(h->fd, buffer, count);
        if (n >= 0) return static_cast<int32_t>(n);
        if (errno != EINTR) return -(errno == EBADF ? DOS_EBADF : DOS_EACCES);
    }
}

int32_t dos_write(int handle, const void* buffer, uint32_t count) {
    Handle* h = handle_of(handle);
    if (h == nullptr) return -DOS_EBADF;
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    const char* p = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(h->fd, p + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Disk full and the like end the write early: the caller sees a short count.
        if (done == 0 && n < 0 && errno == EBADF) return -DOS_EBADF;
        if (done == 0 && n < 0 && errno != ENOSPC && errno != EFBIG && errno != EDQUOT)
            return -DOS_EACCES;
        break;
    }
    return static_cast<int32_t>(done);
}

int64_t dos_seek(int handle, int64_t offset, int whence) {
    Handle* h = handle_of(handle);
    if (h == nullptr) return -DOS_EBADF;
    int w = whence == DOS_SEEK_SET   ? SEEK_SET
            : whence == DOS_SEEK_CUR ? SEEK_CUR
            : whence == DOS_SEEK_END ? SEEK_END
                                     : -1;
    if (w < 0) return -DOS_EINVFNC;
    off_t at = lseek(h->fd, static_cast<off_t>(offset), w);
    if (at < 0) return -DOS_EINVFNC;
    return static_cast<int64_t>(at);
}

int dos_close(int handle) {
    Handle* h = handle_of(handle);
    if (h == nullptr) return -DOS_EBADF;
    release(h->fd, h->lock_fd);
    *h = Handle{};
    return 0;
}

int dos_delete(const char* path) {
    std::string dir, last;
    dos_path_split(path, &dir, &last);
    if (last.empty() || dos_has_wildcards(last)) return -DOS_ENOFILE;
    std::string host = dos_path_to_host(path);
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) return -dos_error_from_errno(errno, host);
    if (S_ISDIR(st.st_mode)) return -DOS_EACCES;
    if (unlink(host.c_str()) != 0) return -dos_error_from_errno(errno, host);
    dos_index_removed(host);
    return 0;
}

int dos_set_file_time(int handle, uint16_t time, uint16_t date) {
    Handle* h = handle_of(handle);
    if (h == nullptr) return -DOS_EBADF;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // The host's 64-bit file time, read from the words as UTC like the seconds on the line.
    times[1].tv_sec = dos_stamp_to_seconds(DosStamp{date, time});
    times[1].tv_nsec = 0;
    if (futimens(h->fd, times) != 0) return -DOS_EACCES;
    return 0;
}

int dos_get_file_time(int handle, uint16_t* time, uint16_t* date) {
    Handle* h = handle_of(handle);
    if (h == nullptr) return -DOS_EBADF;
    struct stat st;
    if (fstat(h->fd, &st) != 0) return -DOS_EBADF;
    DosStamp stamp = dos_stamp_from_seconds(st.st_mtime);
    *time = stamp.time;
    *date = stamp.date;
    return 0;
}
