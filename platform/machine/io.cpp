// Port-space dispatch by address.
#include "platform/machine/io.h"

#include "platform/machine/pic.h"
#include "platform/machine/uart.h"
#include "platform/machine/uart_regs.h"

uint8_t io_in_port(uint16_t port) {
    int unit = uart_unit_of(port);
    // Each UART's ports start at a multiple of the register count, so the low address bits pick
    // the register: 3FDh & 7 is 5, line status.
    if (unit >= 0)
        return uart_io_read(static_cast<uint8_t>(unit),
                            static_cast<uint8_t>(port & (UART_REGISTERS - 1)));
    if (port == PIC_COMMAND_PORT || port == PIC_MASK_PORT) return pic_read(port);
    // An undriven bus reads as all ones.
    return 0xFF;
}

// io_out calls this only when uart_quick_write returns false, so code added here misses writes
// completed inline.
void io_out_port(uint16_t port, uint8_t value) {
    int unit = uart_unit_of(port);
    if (unit >= 0) {
        uart_io_write(static_cast<uint8_t>(unit), static_cast<uint8_t>(port & (UART_REGISTERS - 1)),
                      value);
        return;
    }
    if (port == PIC_COMMAND_PORT || port == PIC_MASK_PORT) pic_write(port, value);
}
