// Process-level services of the machine: the C library's signal/atexit/exit as the DOS program
// knew them, and the list of host state to put back on every way out.
#pragma once

enum HostSignal : int {
    HOST_SIGINT,
    HOST_SIGTERM,
    HOST_SIGHUP,
    HOST_SIGILL,
    HOST_SIGFPE,
    HOST_SIGSEGV,
    HOST_SIGABRT,
    HOST_SIGNAL_COUNT
};

// Like signal(): INT, TERM and HUP are noted by the host handler and the given handler runs at the
// next delivery point; faults restore the host with async-signal-safe calls and end with code 3.
void host_signal(HostSignal sig, void (*handler)());
// Like atexit(): runs on exit(), LIFO, before the host is put back.
void host_atexit(void (*fn)());
// Like exit(): runs the atexit functions, puts the host back, ends the process.
[[noreturn]] void host_exit(int code);

// Platform pieces register what must be put back at exit (terminal modes, serial settings,
// spawned peers). `safe` must be async-signal-safe: it also runs when a fault ends the program.
struct HostRestorer {
    void (*normal)();
    void (*safe)();
};
void host_add_restorer(const HostRestorer& r);

// Delivery points call this to run the handlers of signals noted since the last call.
void host_run_pending_signals();
