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

// Installs the host's own signal handling once: SIGPIPE ignored, INT/TERM/HUP caught, the exit
// lists hooked into the C library's exit processing. Every host_ function calls it first.
void host_init();

// Like signal(): INT, TERM and HUP are noted by the host handler and the given handler runs at the
// next delivery point (never inside itself, never once exit processing has begun); faults restore
// the host with async-signal-safe calls and end with code 3. An INT, TERM or HUP that has no
// handler ends the program at once the way a fault does (code 3). A null handler for a fault puts
// back the default action.
void host_signal(HostSignal sig, void (*handler)());
// Like atexit(): runs on exit() and on a return from main, LIFO, before the host is put back.
// The exit lists run from the C library's own exit processing, after static objects created
// later than the first host_ call have been destroyed: restorers should use plain static data.
void host_atexit(void (*fn)());
// Like exit(): runs the atexit functions, puts the host back, ends the process. Called again from
// inside exit processing, it finishes the lists and ends the process with the new code.
[[noreturn]] void host_exit(int code);
// True once exit processing has begun.
bool host_exiting();

// Platform pieces register what must be put back at exit (terminal modes, serial settings,
// spawned peers). `safe` must be async-signal-safe: it also runs when a fault ends the program.
// Each restorer runs once, LIFO: `normal` (or `safe` when normal is null) at exit, `safe` alone
// when a fault or an unhandled signal ends the program. Up to 32.
struct HostRestorer {
    void (*normal)();
    void (*safe)();
};
void host_add_restorer(const HostRestorer& r);

// Delivery points call this to run the handlers of signals noted since the last call.
void host_run_pending_signals();
// Readable once a signal has been noted and until its handlers have run; -1 before host_init
// (no signal is caught then) or if the host gave no pipe.
int host_signal_wake_fd();
// The host signal (SIGINT, SIGTERM, ...) whose handler is running now, or 0.
int host_signal_handled();
