// The Landlock layer: which file rights the run keeps, at the highest ABI the kernel offers.
// Rights a kernel newer than this code adds are not named here and so stay unrestricted, as
// Landlock leaves every right a ruleset does not handle.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/host/sandbox_parts.h"

namespace {

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

// The kernel's interface, spelled here so that older system headers do not limit the ABI used.
constexpr uint32_t CREATE_RULESET_VERSION = 1u << 0;
constexpr int RULE_PATH_BENEATH = 1;

constexpr uint64_t FS_EXECUTE = 1ull << 0;
constexpr uint64_t FS_WRITE_FILE = 1ull << 1;
constexpr uint64_t FS_READ_FILE = 1ull << 2;
constexpr uint64_t FS_READ_DIR = 1ull << 3;
constexpr uint64_t FS_REMOVE_DIR = 1ull << 4;
constexpr uint64_t FS_REMOVE_FILE = 1ull << 5;
constexpr uint64_t FS_MAKE_CHAR = 1ull << 6;
constexpr uint64_t FS_MAKE_DIR = 1ull << 7;
constexpr uint64_t FS_MAKE_REG = 1ull << 8;
constexpr uint64_t FS_MAKE_SOCK = 1ull << 9;
constexpr uint64_t FS_MAKE_FIFO = 1ull << 10;
constexpr uint64_t FS_MAKE_BLOCK = 1ull << 11;
constexpr uint64_t FS_MAKE_SYM = 1ull << 12;
constexpr uint64_t FS_REFER = 1ull << 13;     // ABI 2
constexpr uint64_t FS_TRUNCATE = 1ull << 14;  // ABI 3
constexpr uint64_t FS_IOCTL_DEV = 1ull << 15; // ABI 5
constexpr uint64_t NET_BIND_TCP = 1ull << 0;  // ABI 4
constexpr uint64_t NET_CONNECT_TCP = 1ull << 1;
constexpr uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ull << 0; // ABI 6
constexpr uint64_t SCOPE_SIGNAL = 1ull << 1;

struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
// The size each ABI knows: a kernel refuses fields it does not have.
size_t attr_size(int abi) {
    return abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
}

struct [[gnu::packed]] PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

uint64_t fs_rights(int abi) {
    uint64_t rights = (FS_MAKE_SYM << 1) - 1; // ABI 1: bits 0 to 12
    if (abi >= 2) rights |= FS_REFER;
    if (abi >= 3) rights |= FS_TRUNCATE;
    if (abi >= 5) rights |= FS_IOCTL_DEV;
    return rights;
}

// What a received file needs beneath the receive directory: read what is there (a resume, the
// entry checks), create, write, cut, rename and remove plain files; no directories, links,
// devices or FIFOs, nothing run.
uint64_t receive_rights(int abi) {
    uint64_t rights = FS_READ_FILE | FS_READ_DIR | FS_WRITE_FILE | FS_MAKE_REG | FS_REMOVE_FILE;
    if (abi >= 2) rights |= FS_REFER;
    if (abi >= 3) rights |= FS_TRUNCATE;
    return rights;
}

bool add_rule(int ruleset, const char* path, uint64_t rights) {
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    PathBeneathAttr rule{rights, fd};
    bool ok = syscall(SYS_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0) == 0;
    close(fd);
    return ok;
}

} // namespace

int sandbox_landlock_abi() {
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

bool sandbox_landlock_restrict(const SandboxPlan& plan, bool scope_signals, const char** why) {
    int abi = sandbox_landlock_abi();
    if (abi == 0) {
        *why = "this kernel has no Landlock";
        return false;
    }
    uint64_t all = fs_rights(abi);
    RulesetAttr attr{};
    // Sending reads wherever the user may: reading stays outside the ruleset.
    attr.handled_access_fs = plan.receiving ? all : all & ~(FS_READ_FILE | FS_READ_DIR);
    if (abi >= 4) attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
    if (abi >= 6) attr.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | (scope_signals ? SCOPE_SIGNAL : 0);
    int ruleset = static_cast<int>(
        syscall(SYS_landlock_create_ruleset, &attr, attr_size(abi), static_cast<uint32_t>(0)));
    if (ruleset < 0) {
        *why = "the Landlock ruleset was refused";
        return false;
    }
    bool ok = true;
    if (plan.receiving) ok = add_rule(ruleset, ".", receive_rights(abi) & attr.handled_access_fs);
    // A log that cannot be reached now was already reported as one that cannot be written.
    if (ok && plan.writable_file != nullptr) add_rule(ruleset, plan.writable_file, FS_WRITE_FILE);
    if (ok && KSZ_SANDBOX_SANITIZED && plan.receiving)
        add_rule(ruleset, "/proc", FS_READ_FILE | FS_READ_DIR);
    if (!ok) *why = "the receive directory cannot be opened";
    if (ok && syscall(SYS_landlock_restrict_self, ruleset, static_cast<uint32_t>(0)) != 0) {
        ok = false;
        *why = "the Landlock domain was refused";
    }
    close(ruleset);
    return ok;
}
