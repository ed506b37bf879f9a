// The idle call's wait on the host: descriptors the devices watch, and a signal noted meanwhile.
#pragma once
#include <cstdint>

struct HostWaitEntry {
    int fd;
    short events;  // POLLIN, POLLOUT as poll() takes them
    short revents; // what came back
};

// Entries a wait takes at most, the signal wake-up among them.
constexpr int HOST_WAIT_MAX = 64;

// A look that never sleeps: true when an entry is ready.
bool host_wait_look(HostWaitEntry* entries, int n);
// Sleeps until an entry is ready, a signal is noted or ns have passed (at most HOST_WAIT_MAX - 1
// entries). A signal noted after the last look cannot be slept through. True when an entry was
// ready.
bool host_wait(HostWaitEntry* entries, int n, uint64_t ns);
