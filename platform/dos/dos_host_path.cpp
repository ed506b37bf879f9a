// A DOS path as the host names it, for the pieces of the host that must know a file by its host
// path (the sandbox keeps the transfer log writable).
#include <cstring>

#include "platform/dos/dos.h"
#include "platform/dos/dos_path.h"

int dos_host_path(const char* path, char* buffer, size_t size) {
    std::string host = dos_path_to_host(path);
    if (host.size() + 1 > size) return -DOS_ENOPATH;
    std::memcpy(buffer, host.c_str(), host.size() + 1);
    return static_cast<int>(host.size());
}
