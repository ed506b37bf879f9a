// ksz_measure: runs a program as its own fresh process and reports what it cost.
//
//   ksz_measure REPORT_FILE PROGRAM ARGS...
//
// Writes "status user_s system_s maxrss_kib" to REPORT_FILE when the program ends and exits with
// its status (128 + signal when it was killed). The program is a grandchild of whoever started
// this tool, so its peak memory is its own: a process keeps its high-water mark across exec, and
// the starter (a script interpreter, say) may be much larger than the program measured.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: ksz_measure REPORT_FILE PROGRAM ARGS...\n", stderr);
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    // Hold none of the program's descriptors: its peer must see the line close when it exits.
    long max_fd = sysconf(_SC_OPEN_MAX);
    for (int fd = 0; fd < max_fd && fd < 4096; ++fd)
        if (fd != 2) close(fd);
    signal(SIGINT, SIG_IGN);
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (FILE* f = std::fopen(argv[1], "w")) {
        std::fprintf(f, "%d %.6f %.6f %ld\n", code,
                     double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) * 1e-6,
                     double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) * 1e-6, ru.ru_maxrss);
        std::fclose(f);
    }
    return code;
}
