// Programs on both ends of a line for the receiver's process tests: spawning them in their own
// sessions; the bounded waits and scratch directories are tests/common's.
#pragma once
#include <csignal>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/child.h"
#include "common/scratch_dir.h"

namespace rxp {

inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

inline off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A child in its own session (no controlling terminal), with the given stdin/stdout (or -1 to
// keep the test's), stdout and stderr into `log` when io_fd is -1 (else stderr only), the
// environment additions, and keep_fd inherited. The test's other descriptors are meant to be
// close-on-exec, so each end of a line is held by one program only and a dead peer is a hang-up.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int io_fd,
                   const std::string& log, const std::vector<std::string>& env, int keep_fd = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    setsid();
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (io_fd >= 0) {
        dup2(io_fd, 0);
        dup2(io_fd, 1);
    } else {
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        if (out >= 0) dup2(out, 1);
    }
    if (out >= 0) dup2(out, 2);
    for (const std::string& e : env)
        putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

} // namespace rxp
