// The restrictions a run puts on itself once start-up has done everything that needs wide rights
// (the line open or connected, a spawned peer running, the batch list and the caller file read,
// the log opened, the terminal set up) and before the run reads the peer: no new privileges, a
// Landlock domain for the files and a seccomp filter for the system calls. A fault in a decoder
// then cannot write outside the receive directory, run a program or reach the network.
#pragma once

enum SandboxMode {
    SANDBOX_OFF,     // nothing restricted (KSZ_SANDBOX=0)
    SANDBOX_AUTO,    // whatever the kernel offers, silently
    SANDBOX_REQUIRE, // a kernel (or a build) without Landlock or seccomp ends the run, code 3
};

struct SandboxPlan {
    SandboxMode mode = SANDBOX_AUTO;
    // Receiving: files are created, written, renamed and removed beneath the current directory
    // (the receive directory) and read only there. Sending: read anywhere, written nowhere.
    bool receiving = false;
    // A host file that stays writable (the transfer log, reopened for each line); may be null.
    const char* writable_file = nullptr;
};

// What a restriction has to work with.
struct SandboxSupport {
    int landlock_abi;  // 0: none (not in the kernel, or turned off)
    bool seccomp;      // the program was built with libseccomp
    bool signal_scope; // signals may be scoped to the domain: no spawned peer to end
};
SandboxSupport sandbox_support();

// Restricts the process for the rest of its life. In SANDBOX_REQUIRE mode a missing or failing
// piece is a message on standard error and exit code 3; in SANDBOX_AUTO mode it is left out.
void sandbox_enter(const SandboxPlan& plan);

// Tests: called once the restrictions are in place, to try what they must refuse.
void sandbox_set_probe(void (*probe)(const SandboxPlan& plan));
