// Runs a piece of a test in a child process and waits for it a bounded time: a hung child is
// killed and counts as a failure, never as a hung test.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

// The child's exit status (0-255), 128 + the signal that ended it, or -1 when it had to be killed
// after `seconds`.
inline int wait_child(pid_t pid, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline pid_t start_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) std::_Exit(body());
    return pid;
}

inline int run_in_child(const std::function<int()>& body, double seconds = 60) {
    return wait_child(start_child(body), seconds);
}

// Polls `done` until it holds or `seconds` have passed; whether it held.
inline bool wait_until(const std::function<bool()>& done, double seconds, int poll_ms = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}
