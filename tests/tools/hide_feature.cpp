// Runs a program as on a kernel without Landlock or without seccomp filters: a filter of our own
// answers those calls as such a kernel would (ENOSYS; EINVAL for the older prctl form), then the
// program is run in our place and inherits it.
//
//   ksz_hide_feature landlock|seccomp PROGRAM [ARG...]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ksz_hide_feature landlock|seccomp PROGRAM [ARG...]\n");
        return 2;
    }
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) return 2;
    bool ok = true;
    if (std::strcmp(argv[1], "landlock") == 0) {
        for (const char* name :
             {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"})
            ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS),
                                        seccomp_syscall_resolve_name(name), 0) == 0;
    } else if (std::strcmp(argv[1], "seccomp") == 0) {
        ok = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(seccomp), 0) == 0 &&
             seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                              SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)) == 0;
    } else {
        ok = false;
    }
    // Our filter goes in before the program's own calls are hidden from it.
    if (!ok || seccomp_load(ctx) != 0) {
        std::fprintf(stderr, "ksz_hide_feature: cannot set up the filter\n");
        return 2;
    }
    seccomp_release(ctx);
    execv(argv[2], argv + 2);
    std::perror("ksz_hide_feature: exec");
    return 127;
}
