// Programs on both ends of a line for the receiver's process tests: spawning with bounded waits,
// scratch directories, files compared whole.
#pragma once
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace rxp {

inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

inline void remove_tree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = path + "/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(p);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

inline void put(const std::string& path, const std::string& content, time_t mtime) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    utimbuf t{mtime, mtime};
    utime(path.c_str(), &t);
}

inline std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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

// Exit status (128 + signal when killed), or -1 after the bound (the process is then killed).
inline int wait_bounded(pid_t pid, std::chrono::seconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace rxp
