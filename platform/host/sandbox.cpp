// Entering the sandbox: what must be loaded first, no new privileges, then the two layers.
#include "platform/host/sandbox.h"

#include <cstdio>
#include <ctime>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/host/host.h"
#include "platform/host/line.h"
#include "platform/host/sandbox_parts.h"
#include "platform/host/terminal.h"

namespace {

void (*probe_after)(const SandboxPlan&) = nullptr;

[[noreturn]] void refuse(const char* why) {
    char text[256];
    int n = std::snprintf(text, sizeof text, "\r\nKSZ: KSZ_SANDBOX=require: %s\r\n", why);
    if (n > 0) {
        size_t length =
            static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
        ssize_t ignored = write(2, text, length);
        (void)ignored;
    }
    terminal_discard_unshown(); // the message stays the last thing in view
    host_exit(3);
}

// A peer spawned for an exec: line lives outside the domain; a domain that scoped signals could
// not end it at exit.
bool spawned_peer() {
    for (const Line& l : line_units)
        if (l.child > 0) return true;
    return false;
}

} // namespace

SandboxSupport sandbox_support() {
    return SandboxSupport{sandbox_landlock_abi(), sandbox_seccomp_built(), !spawned_peer()};
}

void sandbox_enter(const SandboxPlan& plan) {
    if (plan.mode == SANDBOX_OFF) return;
    bool require = plan.mode == SANDBOX_REQUIRE;
    SandboxSupport support = sandbox_support();
    if (require && support.landlock_abi == 0) refuse("this kernel has no Landlock");
    if (require && !support.seccomp)
        refuse("this build of KSZ has no seccomp (libseccomp was not found)");
    // What is loaded on first use and could not be loaded later: the time zone (read with the
    // first local time) and the terminal to draw on (perhaps /dev/tty).
    tzset();
    terminal_draw_fd();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        if (require) refuse("no new privileges was refused");
        return;
    }
    const char* why = "";
    if (!sandbox_landlock_restrict(plan, support.signal_scope, &why) && require) refuse(why);
    if (!sandbox_seccomp_restrict(&why) && require) refuse(why);
    if (probe_after != nullptr) probe_after(plan);
}

void sandbox_set_probe(void (*probe)(const SandboxPlan& plan)) {
    probe_after = probe;
}
