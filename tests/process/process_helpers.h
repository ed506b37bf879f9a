// Runs programs for the process tests: the ksz binary with its own environment and descriptors,
// every wait bounded; and a private tmux server for runs in a real terminal.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/child.h"
#include "common/scratch_dir.h"

extern char** environ;

struct SpawnSpec {
    std::vector<std::string> argv;
    std::vector<std::string> env; // NAME=value, added to the test's environment less its KSZ_*
    std::string cwd;
    int stdin_fd = -1;       // -1: /dev/null
    int stdout_fd = -1;      // -1: captured
    bool new_session = true; // no controlling terminal
};

struct Child {
    pid_t pid = -1;
    int out_fd = -1; // captured stdout, or -1
    int err_fd = -1;
};

struct Finished {
    bool exited = false;
    int code = -1;
    int signal = 0;
    bool timed_out = false;
    std::string out, err;
};

inline Child spawn(const SpawnSpec& spec) {
    int out[2] = {-1, -1};
    int err[2];
    if (spec.stdout_fd < 0 && pipe2(out, O_CLOEXEC) != 0) return Child{};
    if (pipe2(err, O_CLOEXEC) != 0) return Child{};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "KSZ_", 4) != 0) env.emplace_back(*e);
    for (const std::string& e : spec.env)
        env.push_back(e);
    std::vector<char*> envp, argv;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = spec.argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (spec.new_session) setsid();
        int in = spec.stdin_fd >= 0 ? spec.stdin_fd : open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(spec.stdout_fd >= 0 ? spec.stdout_fd : out[1], 1);
        dup2(err[1], 2);
        if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(120);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (out[1] >= 0) close(out[1]);
    close(err[1]);
    return Child{pid, out[0], err[0]};
}

// Collects the output until the child has ended, then what is left in the pipes without waiting
// for their other ends (a peer the child spawned may still hold them).
inline Finished finish(Child& c, int timeout_ms) {
    Finished f;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto drain = [&](int& fd, std::string& into, int wait_ms) {
        if (fd < 0) return;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, wait_ms) > 0) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                close(fd);
                fd = -1;
                return;
            }
            into.append(buf, static_cast<size_t>(n));
            wait_ms = 0;
        }
    };
    int status = 0;
    for (;;) {
        drain(c.out_fd, f.out, 20);
        drain(c.err_fd, f.err, 0);
        pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            f.timed_out = true;
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
            break;
        }
    }
    drain(c.out_fd, f.out, 50);
    drain(c.err_fd, f.err, 0);
    if (c.out_fd >= 0) close(c.out_fd);
    if (c.err_fd >= 0) close(c.err_fd);
    c.out_fd = c.err_fd = -1;
    if (WIFEXITED(status)) {
        f.exited = true;
        f.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        f.signal = WTERMSIG(status);
    }
    return f;
}

inline Finished run_program(const SpawnSpec& spec, int timeout_ms = 20000) {
    Child c = spawn(spec);
    return finish(c, timeout_ms);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Full path of a program on PATH, or "" when there is none.
inline std::string which(const char* name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::istringstream dirs(path);
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return "";
}

inline std::string random_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// A tmux server of our own: one detached session running a shell script.
class TmuxSession {
  public:
    explicit TmuxSession(int columns = 80, int rows = 25) {
        socket_ = "ksz-test-" + std::to_string(getpid()) + "-" + std::to_string(counter()++);
        columns_ = columns;
        rows_ = rows;
    }
    ~TmuxSession() { tmux({"kill-server"}); }

    // Runs the shell script file in the session's one pane.
    void start(const std::string& script_path) {
        tmux({"-f", "/dev/null", "new-session", "-d", "-s", "k", "-x", std::to_string(columns_),
              "-y", std::to_string(rows_), "sh " + script_path});
    }
    std::string capture() { return tmux({"capture-pane", "-p", "-t", "k"}).out; }
    std::string cursor_flag() {
        std::string s = tmux({"display-message", "-p", "-t", "k", "#{cursor_flag}"}).out;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    void keys(const std::string& key) { tmux({"send-keys", "-t", "k", key}); }
    // Polls the screen until it holds `text`; false after timeout_ms.
    bool wait_for(const std::string& text, int timeout_ms) {
        return wait_until([&] { return capture().find(text) != std::string::npos; },
                          timeout_ms / 1000.0, 100);
    }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    Finished tmux(std::vector<std::string> args) {
        SpawnSpec s;
        s.argv = {tmux_path(), "-L", socket_};
        for (auto& a : args)
            s.argv.push_back(a);
        return run_program(s, 10000);
    }
    static std::string tmux_path() { return which("tmux"); }
    std::string socket_;
    int columns_, rows_;
};
