#include "fuzz_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/scratch_dir.h"
#include "platform/host/clock.h"
#include "platform/machine/idle.h"
#include "platform/machine/uart.h"
#include "serial/port.h"

namespace {

struct Feeder {
    int in_write = -1;  // our end of the line's input; closed once the input is in
    int in_read = -1;   // the line's read descriptor
    int out_read = -1;  // what the engine sent, drained and dropped
    int out_write = -1; // the line's write descriptor
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool held = false;
};
Feeder feeder;

void release_input() {
    size_t done = 0;
    while (done < feeder.size) {
        ssize_t n = write(feeder.in_write, feeder.data + done, feeder.size - done);
        if (n <= 0) std::abort(); // the pipe was made big enough for the whole input
        done += size_t(n);
    }
    close(feeder.in_write);
    feeder.in_write = -1;
    feeder.held = false;
}

// Runs in the program's idle call, after the UART has handed its bytes to the host.
bool feeder_service(void*) {
    uint8_t sink[4096];
    bool got = false;
    while (read(feeder.out_read, sink, sizeof sink) > 0)
        got = true;
    if (got && feeder.held) {
        release_input();
        return true;
    }
    return false;
}

int no_fds(void*, int*, short*, int) {
    return 0;
}

} // namespace

void fuzz_setup() {
    static bool done = false;
    if (done) return;
    done = true;
    clock_use_virtual(true);
    // The scratch directory goes at exit (a crash leaves it, beside the input that did it).
    static ScratchDir scratch("ksz_fuzz");
    if (scratch.path.empty() || chdir(scratch.path.c_str()) != 0) std::abort();
}

void fuzz_line_begin(const uint8_t* data, size_t size, bool hold_until_reply) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    if (size > 65536 && fcntl(in[1], F_SETPIPE_SZ, int(size)) < 0) std::abort();
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    feeder = Feeder{in[1], in[0], out[0], out[1], data, size, true};
    if (!hold_until_reply) release_input();
    idle_register(IdleDevice{feeder_service, no_fds, &feeder});
    uart_attach_fds(0, feeder.in_read, feeder.out_write);
    if (port_install(0, 10240, 10240) != 1) std::abort();
    port_set_line(0, 8, 0, 1);
    port_set_flow(PORT_FLOW_RTS);
}

void fuzz_line_end() {
    port_uninstall(0);
    uart_attach_fds(0, -1, -1);
    idle_unregister(&feeder);
    for (int fd : {feeder.in_write, feeder.in_read, feeder.out_read, feeder.out_write})
        if (fd >= 0) close(fd);
    feeder = Feeder{};
}

void fuzz_clean_dir() {
    DIR* d = opendir(".");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unlink(e->d_name);
    }
    closedir(d);
}
