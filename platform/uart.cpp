// Placeholder until the UART models land: no UART answers.
#include "platform/uart.h"

uint8_t uart_io_read(uint8_t, uint8_t) { return 0xFF; }
void uart_io_write(uint8_t, uint8_t, uint8_t) {}
