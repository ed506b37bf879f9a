// zm_send_tool: drives the ZMODEM sender as the transfer driver does, without the status screen.
//
//   zm_send_tool [-p PORT] [-s SPEED] [-l LOG] [-n] FILE...
//
// PORT 1-4 (default 1) is wired by KSZ_COMn; SPEED as on the command line (default 115200, which
// the port service stores as 0). Every progress text the engine reports is written to LOG (default
// standard error), one per line, with CR, LF and other control bytes shown as \r, \n, \xNN. -n
// leaves out the end-of-batch call. Exit status: 0 when every call succeeded, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "serial/port.h"
#include "zmodem/zm_context.h"
#include "zmodem/zmodem.h"

namespace {

FILE* log_file = stderr;

uint16_t progress(uint16_t, const char* text, uint16_t) {
    std::string line;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r') {
            line += "\\r";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c < 0x20 || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            line += hex;
        } else {
            line += static_cast<char>(c);
        }
    }
    std::fprintf(log_file, "%s\n", line.c_str());
    std::fflush(log_file);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    int port = 1;
    long speed = 115200;
    bool end_batch = true;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            speed = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "-l") == 0 && i + 1 < argc) {
            log_file = std::fopen(argv[++i], "w");
            if (log_file == nullptr) {
                std::perror(argv[i]);
                return 2;
            }
        } else if (std::strcmp(argv[i], "-n") == 0) {
            end_batch = false;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (port < 1 || port > 4 || speed < 0 || speed > 115200) {
        std::fprintf(stderr, "usage: zm_send_tool [-p 1-4] [-s SPEED] [-l LOG] [-n] FILE...\n");
        return 2;
    }
    uint16_t index = static_cast<uint16_t>(port - 1);
    if (port_install(index, 10240, 10240) != 1) {
        std::fprintf(stderr, "zm_send_tool: no memory for the rings\n");
        return 2;
    }
    port_set_line(speed == 115200 ? 0 : static_cast<uint16_t>(speed), 8, 0, 1);

    ZmodemOptions* options = zm_options();
    options->management = 7;
    options->conversion = 0;
    options->skip_if_absent = 0;
    options->block_limit = 8192;

    int16_t result = ZM_SUCCESS;
    int16_t mode = ZM_MODE_FIRST;
    for (const char* f : files) {
        result = zm_send_file(f, mode, progress);
        mode = ZM_MODE_NEXT;
        if (result == ZM_FAILURE) break;
    }
    if (result != ZM_FAILURE && end_batch) result = zm_send_file("", ZM_MODE_END, progress);
    port_uninstall(index);
    host_exit(result == ZM_FAILURE ? 1 : 0);
}
