// The idle call's sleep: ppoll on the devices' descriptors and the signal wake-up.
#include "platform/host/host_wait.h"

#include <csignal>
#include <poll.h>
#include <time.h>

#include "platform/host/host.h"
#include "platform/host/host_attention.h"

namespace {

int to_poll(const HostWaitEntry* entries, int n, pollfd* fds) {
    for (int i = 0; i < n; ++i)
        fds[i] = pollfd{entries[i].fd, entries[i].events, 0};
    return n;
}

void from_poll(const pollfd* fds, int n, HostWaitEntry* entries) {
    for (int i = 0; i < n; ++i)
        entries[i].revents = fds[i].revents;
}

int wait_set(pollfd* fds, int n, uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
    int wake = host_signal_wake_fd();
    if (wake >= 0) {
        fds[n++] = pollfd{wake, POLLIN, 0};
        if ((platform_attention.load(std::memory_order_relaxed) & ATTENTION_SIGNAL) != 0) return 0;
        return ppoll(fds, static_cast<nfds_t>(n), &ts, nullptr);
    }
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &old);
    int ready = 0;
    if ((platform_attention.load(std::memory_order_relaxed) & ATTENTION_SIGNAL) == 0)
        ready = ppoll(fds, static_cast<nfds_t>(n), &ts, &old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ready;
}

} // namespace

bool host_wait_look(HostWaitEntry* entries, int n) {
    if (n <= 0) return false;
    pollfd fds[HOST_WAIT_MAX];
    if (n > HOST_WAIT_MAX) n = HOST_WAIT_MAX;
    int ready = poll(fds, static_cast<nfds_t>(to_poll(entries, n, fds)), 0);
    if (ready > 0) from_poll(fds, n, entries);
    return ready > 0;
}

// A signal noted after the last look makes the host's wake-up pipe, which is in the set,
// readable, so it cannot be slept through; without that pipe the async signals are blocked up to
// the call instead.
bool host_wait(HostWaitEntry* entries, int n, uint64_t ns) {
    pollfd fds[HOST_WAIT_MAX];
    if (n > HOST_WAIT_MAX - 1) n = HOST_WAIT_MAX - 1;
    int ready = wait_set(fds, to_poll(entries, n, fds), ns);
    if (ready > 0) from_poll(fds, n, entries);
    return ready > 0;
}
