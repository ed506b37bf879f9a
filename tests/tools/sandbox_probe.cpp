// ksz with a probe that runs once the sandbox is in place: it tries what the sandbox must refuse
// and writes one line per try on standard error, "probe NAME: ok" or "probe NAME: ERRNO", then
// the run goes on as any other. KSZ_PROBE_OUTSIDE names a directory outside the receive
// directory that holds a file named "existing"; without it nothing is tried.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/startup.h"
#include "platform/host/sandbox.h"

extern char** environ;

namespace {

void report(const char* name, long result) {
    char line[128];
    int n = std::snprintf(line, sizeof line, "probe %s: %s\n", name,
                          result >= 0 ? "ok" : strerrorname_np(errno));
    ssize_t ignored = write(2, line, static_cast<size_t>(n));
    (void)ignored;
}

// An open that worked is closed again; a file it created here is removed.
void try_open(const char* name, const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    report(name, fd);
    if (fd < 0) return;
    close(fd);
    if ((flags & O_CREAT) != 0) unlink(path.c_str());
}

void probe(const SandboxPlan&) {
    const char* where = std::getenv("KSZ_PROBE_OUTSIDE");
    if (where == nullptr) return;
    std::string outside = where;
    try_open("create-outside", outside + "/created", O_WRONLY | O_CREAT | O_EXCL);
    try_open("write-outside", outside + "/existing", O_WRONLY);
    try_open("read-outside", outside + "/existing", O_RDONLY);
    try_open("create-here", "probe-created-here", O_WRONLY | O_CREAT | O_EXCL);
    std::string touch = "echo ran > " + outside + "/executed";
    char sh[] = "sh", dash_c[] = "-c";
    char* args[] = {sh, dash_c, touch.data(), nullptr};
    report("exec", execve("/bin/sh", args, environ));
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    report("socket", tcp);
    if (tcp >= 0) close(tcp);
    int local = socket(AF_UNIX, SOCK_STREAM, 0);
    report("unix-socket", local);
    if (local >= 0) close(local);
    pid_t child = fork();
    if (child == 0) _exit(0);
    report("fork", child);
    if (child > 0) waitpid(child, nullptr, 0);
}

} // namespace

int main(int argc, char** argv) {
    sandbox_set_probe(probe);
    startup_run(argc, argv);
}
