// Port-space dispatch by address.
#include "platform/machine/io.h"

#include "platform/machine/pic.h"
#include "platform/machine/uart.h"

namespace {

// UART unit for an eight-port block, or -1.
inline int uart_unit(uint16_t port) {
    switch (port & ~7u) {
    case 0x3F8:
        return 0;
    case 0x2F8:
        return 1;
    case 0x3E8:
        return 2;
    case 0x2E8:
        return 3;
    default:
        return -1;
    }
}

} // namespace

uint8_t io_in_port(uint16_t port) {
    int unit = uart_unit(port);
    if (unit >= 0) return uart_io_read(static_cast<uint8_t>(unit), static_cast<uint8_t>(port & 7));
    if (port == 0x20 || port == 0x21) return pic_read(port);
    return 0xFF;
}

void io_out_port(uint16_t port, uint8_t value) {
    int unit = uart_unit(port);
    if (unit >= 0) {
        uart_io_write(static_cast<uint8_t>(unit), static_cast<uint8_t>(port & 7), value);
        return;
    }
    if (port == 0x20 || port == 0x21) pic_write(port, value);
}
