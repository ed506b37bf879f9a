// Process-level DOS services: vectors, version, environment, clock, current directory, the
// standard handles, exit and the one-second sleep.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "platform/dos/dos.h"
#include "platform/host/clock.h"
#include "platform/host/host.h"
#include "platform/machine/idle.h"
#include "platform/machine/vectors.h"

InterruptHandler dos_get_vector(uint8_t vector) {
    return vectors_get(vector);
}

void dos_set_vector(uint8_t vector, InterruptHandler handler) {
    vectors_set(vector, handler);
}

uint8_t dos_version_major() {
    return 5;
}
uint8_t dos_version_minor() {
    return 0;
}

const char* dos_getenv(const char* name) {
    return std::getenv(name);
}

// Returns false when the time cannot be broken down into local fields; the callers then give a
// fixed value.
static bool local_now(struct tm* out, long* nanoseconds) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    *nanoseconds = now.tv_nsec;
    return localtime_r(&seconds, out) != nullptr;
}

DosTime dos_get_time() {
    struct tm t {};
    long ns = 0;
    if (!local_now(&t, &ns)) return DosTime{0, 0, 0, 0};
    // A leap second of 60 is reported as 59. Hundredths come from whole division: 987654321 ns
    // gives 98.
    return DosTime{static_cast<uint8_t>(t.tm_hour), static_cast<uint8_t>(t.tm_min),
                   static_cast<uint8_t>(t.tm_sec > 59 ? 59 : t.tm_sec),
                   static_cast<uint8_t>(ns / 10000000)};
}

DosDate dos_get_date() {
    struct tm t {};
    long ns = 0;
    // The fallback is 1 January 1980, a Tuesday, hence weekday 2 counting from Sunday as 0.
    if (!local_now(&t, &ns)) return DosDate{1980, 1, 1, 2};
    return DosDate{static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint8_t>(t.tm_mon + 1),
                   static_cast<uint8_t>(t.tm_mday), static_cast<uint8_t>(t.tm_wday)};
}

// Returns the length without the terminator, or a negative code with buffer untouched.
int dos_current_dir(char* buffer, size_t size) {
    char host[4096];
    if (getcwd(host, sizeof host) == nullptr) return -DOS_ENOPATH;
    // "C:" then the host path with its separators turned round; the root stays "C:\".
    size_t length = std::strlen(host);
    // Two bytes for "C:" and one for the terminator: "/home/u" has 7 characters, needs a size of
    // 10 and returns 9.
    if (length + 3 > size) return -DOS_ENOPATH;
    buffer[0] = 'C';
    buffer[1] = ':';
    for (size_t i = 0; i < length; ++i)
        buffer[2 + i] = host[i] == '/' ? '\\' : host[i];
    buffer[2 + length] = '\0';
    return static_cast<int>(length + 2);
}

// Takes only standard output and standard error, whose numbers are also the host descriptors; file
// handles from dos_open belong to dos_write.
int32_t dos_write_handle(int handle, const void* buffer, uint32_t count) {
    if (handle != 1 && handle != 2) return -DOS_EBADF;
    const char* p = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(handle, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A failure ends the write with the count so far, so an error on the first try returns
            // 0 and not a negative code.
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

void dos_exit(int code) {
    host_exit(code);
}

// Waits in one-second steps, each timed from its own start, and keeps calling platform_idle until
// the step has passed. Zero returns at once.
void dos_sleep_seconds(unsigned seconds) {
    for (unsigned s = 0; s < seconds; ++s) {
        uint64_t start = clock_now_ns();
        while (clock_now_ns() - start < 1000000000ull)
            platform_idle();
    }
}
