// The program's word to a unit's line about wasted output.
#include "platform/machine/uart.h"
#include "platform/machine/uart_quick.h"

void uart_note_wasted(uint16_t port, uint32_t wasted) {
    int unit = uart_unit_of(port);
    if (unit >= 0) line_note_wasted(line_units[unit], wasted);
}
