// Signals, exit processing and the restorer list.
#include "platform/host/host.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "platform/host/host_attention.h"

std::atomic<uint32_t> platform_attention{0};

namespace {

constexpr int host_signal_number[HOST_SIGNAL_COUNT] = {SIGINT, SIGTERM, SIGHUP, SIGILL,
                                                       SIGFPE, SIGSEGV, SIGABRT};

bool is_fault(HostSignal s) {
    return s >= HOST_SIGILL;
}

constexpr int MAX_EXIT_FUNCTIONS = 32;
constexpr int MAX_RESTORERS = 32;
constexpr int EXIT_FATAL = 3;

struct RestorerSlot {
    HostRestorer r;
    volatile sig_atomic_t done;
};

std::atomic<void (*)()> handlers[HOST_SIGNAL_COUNT];
std::atomic<uint32_t> noted{0};
bool running_handlers = false;
int handled_signal = 0; // the host signal whose handler runs now
volatile sig_atomic_t exiting = 0;
bool initialised = false;

void (*exit_functions[MAX_EXIT_FUNCTIONS])();
int exit_count = 0;

RestorerSlot restorers[MAX_RESTORERS];
std::atomic<int> restorer_count{0};

int index_of(int signo) {
    for (int i = 0; i < HOST_SIGNAL_COUNT; ++i)
        if (host_signal_number[i] == signo) return i;
    return -1;
}

// Async-signal-safe: only the restorers' safe halves, write() and _exit().
[[noreturn]] void fatal_end(int signo, bool fault) {
    if (fault) {
        char msg[] = "\r\nKSZ: fatal signal  \r\n";
        msg[20] = static_cast<char>('0' + (signo / 10) % 10);
        msg[21] = static_cast<char>('0' + signo % 10);
        ssize_t ignored = write(2, msg, sizeof msg - 1);
        (void)ignored;
    }
    for (int i = restorer_count.load() - 1; i >= 0; --i) {
        if (restorers[i].done) continue;
        restorers[i].done = 1;
        if (restorers[i].r.safe != nullptr) restorers[i].r.safe();
    }
    _exit(EXIT_FATAL);
}

// A noted signal also puts a byte into this pipe, whose read end is in the idle call's poll set:
// a signal that comes after the idle call's last look ends its sleep at once, with no signal
// mask to change around every sleep.
int wake_pipe[2] = {-1, -1};

void on_async_signal(int signo) {
    int i = index_of(signo);
    if (i < 0) return;
    // Nobody asked to hear of it: end now, the way a fault ends, rather than wait for a
    // delivery point that may never come.
    if (handlers[i].load() == nullptr && !exiting) fatal_end(signo, false);
    noted.fetch_or(1u << i);
    attention_raise(ATTENTION_SIGNAL);
    if (wake_pipe[1] >= 0) {
        int saved = errno;
        ssize_t ignored = write(wake_pipe[1], "", 1); // full already: the sleep ends anyway
        (void)ignored;
        errno = saved;
    }
}

void on_fault(int signo) {
    fatal_end(signo, true);
}

void install(int signo, void (*fn)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGHUP);
    sa.sa_flags = flags;
    sigaction(signo, &sa, nullptr);
}

// The C library's exit processing: the program's own exit functions first, then the host.
void run_exit_lists() {
    exiting = 1;
    while (exit_count > 0) {
        void (*fn)() = exit_functions[--exit_count];
        fn();
    }
    for (int i = restorer_count.load() - 1; i >= 0; --i) {
        if (restorers[i].done) continue;
        restorers[i].done = 1;
        if (restorers[i].r.normal != nullptr)
            restorers[i].r.normal();
        else if (restorers[i].r.safe != nullptr)
            restorers[i].r.safe();
    }
}

} // namespace

void host_init() {
    if (initialised) return;
    initialised = true;
    signal(SIGPIPE, SIG_IGN); // a failed write is carrier loss, not death
    std::atexit(run_exit_lists);
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    for (int i = 0; i < HOST_SIGNAL_COUNT; ++i)
        if (!is_fault(static_cast<HostSignal>(i)))
            install(host_signal_number[i], on_async_signal, SA_RESTART);
}

void host_signal(HostSignal sig, void (*handler)()) {
    host_init();
    if (sig < 0 || sig >= HOST_SIGNAL_COUNT) return;
    handlers[sig].store(handler);
    if (!is_fault(sig)) return;
    if (handler != nullptr)
        install(host_signal_number[sig], on_fault, static_cast<int>(SA_RESETHAND | SA_NODEFER));
    else
        signal(host_signal_number[sig], SIG_DFL);
}

void host_atexit(void (*fn)()) {
    host_init();
    if (fn != nullptr && exit_count < MAX_EXIT_FUNCTIONS) exit_functions[exit_count++] = fn;
}

void host_exit(int code) {
    host_init();
    if (exiting) {
        // Called again from inside exit processing: finish what is left and end here.
        run_exit_lists();
        std::fflush(nullptr);
        _exit(code);
    }
    exiting = 1;
    std::exit(code);
}

void host_add_restorer(const HostRestorer& r) {
    host_init();
    int n = restorer_count.load();
    if (n >= MAX_RESTORERS) return;
    restorers[n].r = r;
    restorers[n].done = 0;
    restorer_count.store(n + 1);
}

void host_run_pending_signals() {
    // Not inside a handler already run from here, and not once the program is on its way out.
    if (running_handlers || exiting) return;
    attention_clear(ATTENTION_SIGNAL);
    uint32_t bits = noted.exchange(0);
    if (bits == 0) return;
    char drain[16];
    while (wake_pipe[0] >= 0 && read(wake_pipe[0], drain, sizeof drain) > 0) {
    }
    running_handlers = true;
    for (int i = 0; i < HOST_SIGNAL_COUNT; ++i) {
        if ((bits & (1u << i)) == 0) continue;
        void (*fn)() = handlers[i].load();
        if (fn == nullptr) host_exit(EXIT_FATAL);
        handled_signal = host_signal_number[i];
        fn();
        handled_signal = 0;
    }
    running_handlers = false;
}

int host_signal_handled() {
    return handled_signal;
}

int host_signal_wake_fd() {
    return wake_pipe[0];
}

bool host_exiting() {
    return exiting != 0;
}
