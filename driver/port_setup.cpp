// Port set-up before the transfer and teardown after it.
#include "driver/port_setup.h"

#include "platform/dos/console.h"
#include "platform/dos/dos.h"
#include "serial/port.h"

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_FATAL = 3;

uint16_t port_index = 0;

[[noreturn]] void refuse(const char* message) {
    console_puts(message);
    dos_exit(EXIT_REFUSED);
}

} // namespace

void port_setup(int16_t port_number, int32_t line_speed) {
    if (port_number < 1 || port_number > 8) refuse("\r\nThe port number must be 1 to 8\r\n");
    if (line_speed < 2) refuse("\r\nThe line speed must be a number of at least 2\r\n");
    // Follows the range check, since port 0 would wrap to 65535 here. The index is kept because
    // port_teardown takes no argument and must name the same port.
    port_index = static_cast<uint16_t>(port_number - 1);
    // The comparison is strict: 38400 passes unchanged, while 57600 and everything above it, such
    // as 115200, becomes 0. Negative speeds were refused above, so the unsigned cast cannot turn
    // one into a huge value.
    uint16_t speed = static_cast<uint32_t>(line_speed) < MAX_BAUD_ARGUMENT
                         ? static_cast<uint16_t>(line_speed)
                         : 0;
    if (port_install(port_index, RX_RING_SIZE, RING_SIZE) == 0) {
        static const char message[] = "\r\nNo memory for the port's buffers\r\n";
        dos_write_handle(2, message, sizeof message - 1);
        dos_exit(EXIT_FATAL);
    }
    port_set_line(speed, 8, 0, 1);
    port_set_flow(START_FLOW_MODE);
}

void port_teardown() {
    port_uninstall(port_index);
}
