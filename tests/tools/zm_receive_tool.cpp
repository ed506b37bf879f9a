// Receives one ZMODEM batch on COM1 (wired by KSZ_COM1) with the options of the driver's run, the
// way `ksz 1 <speed> RZ` does, without the status screen. For interop tests and the receive bench.
//
//   zm_receive_tool [-s speed] [-m management] [-c conversion] [-e] [-v] [prefix]
//
// Exit code 0 after a normal end, 1 when a text beginning "Cancel" was reported (as the driver's
// progress callback decides), 2 on bad arguments. -v writes every progress text to stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/host.h"
#include "serial/port.h"
#include "zmodem/zm_context.h"
#include "zmodem/zmodem.h"

namespace {

bool verbose = false;
int exit_code = 0;

uint16_t progress(uint16_t, const char* text, uint16_t) {
    if (std::strncmp(text, "Cancel", 6) == 0) exit_code = 1;
    if (verbose) {
        for (const char* p = text; *p; ++p)
            std::fputc(*p == '\r' ? '\n' : *p, stderr);
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    long speed = 115200, management = 7, conversion = 0;
    bool escape = false;
    const char* prefix = "";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-s") && i + 1 < argc) {
            speed = std::strtol(argv[++i], nullptr, 10);
        } else if (!std::strcmp(argv[i], "-m") && i + 1 < argc) {
            management = std::strtol(argv[++i], nullptr, 10);
        } else if (!std::strcmp(argv[i], "-c") && i + 1 < argc) {
            conversion = std::strtol(argv[++i], nullptr, 10);
        } else if (!std::strcmp(argv[i], "-e")) {
            escape = true;
        } else if (!std::strcmp(argv[i], "-v")) {
            verbose = true;
        } else if (argv[i][0] != '-') {
            prefix = argv[i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [-s speed] [-m management] [-c conversion] [-e] [-v] "
                         "[prefix]\n",
                         argv[0]);
            return 2;
        }
    }
    if (port_install(0, 10240, 10240) != 1) {
        std::fprintf(stderr, "no memory for the port rings\n");
        return 3;
    }
    port_set_line(speed < 57600 ? static_cast<uint16_t>(speed) : 0, 8, 0, 1);
    port_set_flow(0x17);

    ZmodemOptions* o = zm_options();
    o->management = static_cast<uint16_t>(management);
    o->conversion = static_cast<uint16_t>(conversion);
    o->skip_if_absent = 0;
    o->block_limit = 8192;
    o->escape_controls = escape ? 1 : 0;
    while (zm_receive(prefix, progress) != 0) {
    }
    port_uninstall(0);
    host_exit(exit_code);
}
