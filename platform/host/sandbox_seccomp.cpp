// The seccomp layer: the system calls a run never needs once it has started are refused with
// EPERM, so a call that should not happen is an error the program reports, not a killed process.
#include "platform/host/sandbox_parts.h"

#if KSZ_HAVE_SECCOMP
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <seccomp.h>

namespace {

// Running another program, reaching out over a new socket, reading or steering another process,
// changing the mount table, loading kernel programs and io_uring (whose operations no filter
// sees). Names the architecture does not have (fork on aarch64) are left out.
const char* const refused[] = {
    "execve",
    "execveat",
    "socket",
    "socketpair",
    "connect",
    "bind",
    "listen",
    "accept",
    "accept4",
    "fork",
    "vfork",
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "mount",
    "umount",
    "umount2",
    "fsopen",
    "fsconfig",
    "fsmount",
    "fspick",
    "move_mount",
    "open_tree",
    "pivot_root",
    "bpf",
    "io_uring_setup",
    "io_uring_enter",
    "io_uring_register",
};

// The leak check of a sanitized build runs in a traced helper task at exit.
constexpr bool SANITIZED = KSZ_SANDBOX_SANITIZED != 0;

bool add(scmp_filter_ctx ctx, uint32_t action, const char* name, unsigned count,
         const scmp_arg_cmp* args) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return true;
    return seccomp_rule_add_array(ctx, action, nr, count, args) == 0;
}

bool build(scmp_filter_ctx ctx) {
    // Calls of another architecture (32-bit calls on a 64-bit kernel) would pass by the rules.
    if (seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) != 0) return false;
    // No new privileges is set before, for Landlock too.
    if (seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) != 0) return false;
    for (const char* name : refused) {
        if (SANITIZED && std::strcmp(name, "ptrace") == 0) continue;
        if (!add(ctx, SCMP_ACT_ERRNO(EPERM), name, 0, nullptr)) return false;
    }
    // A thread is no new process: clone only with CLONE_THREAD. A sanitized build's leak check
    // needs a helper task that shares the memory (CLONE_VM), though not the thread group; a fork
    // has neither. clone3 hides its flags in memory, so it reads as absent and the C library
    // falls back to clone.
#if defined(__s390__) || defined(__s390x__)
    const unsigned flags_arg = 1; // s390 passes the stack first
#else
    const unsigned flags_arg = 0;
#endif
    const uint64_t needed = SANITIZED ? CLONE_VM : CLONE_THREAD;
    scmp_arg_cmp without{flags_arg, SCMP_CMP_MASKED_EQ, needed, 0};
    return add(ctx, SCMP_ACT_ERRNO(EPERM), "clone", 1, &without) &&
           add(ctx, SCMP_ACT_ERRNO(ENOSYS), "clone3", 0, nullptr);
}

} // namespace

bool sandbox_seccomp_built() {
    return true;
}

bool sandbox_seccomp_restrict(const char** why) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        *why = "the seccomp filter cannot be built";
        return false;
    }
    bool ok = build(ctx);
    if (!ok) *why = "the seccomp filter cannot be built";
    if (ok && seccomp_load(ctx) != 0) {
        ok = false;
        *why = "this kernel refused the seccomp filter";
    }
    seccomp_release(ctx);
    return ok;
}

#else

bool sandbox_seccomp_built() {
    return false;
}

bool sandbox_seccomp_restrict(const char** why) {
    *why = "this build of KSZ has no seccomp (libseccomp was not found)";
    return false;
}

#endif
