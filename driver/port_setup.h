// Installs and configures the run's port before the transfer and puts it back afterwards.
#pragma once
#include <cstdint>

#include "serial/port.h"

constexpr uint16_t RING_SIZE = 10240; // the send ring
// The receive ring holds more than one host read of an unpaced line (32 KiB) below its
// high-water mark, so a receiver that keeps up never sends XOFF.
constexpr uint16_t RX_RING_SIZE = 61440;
constexpr uint32_t MAX_BAUD_ARGUMENT = 57600;
// RTS and XON/XOFF both ways, sending waits for CTS, no Ctrl-C/Ctrl-K detection; bit 4 is set as
// well, and port_set_flow keeps only bits 0-3.
constexpr uint8_t START_FLOW_MODE = PORT_FLOW_RTS | PORT_FLOW_OBEY_XON | PORT_FLOW_SEND_XOFF | 0x10;
static_assert(START_FLOW_MODE == 0x17);

// Takes the numbers as the start-up read them; a parameter that was not a decimal number is
// passed as 0. A port number outside 1 to 8, or a speed below 2 (0 included), is refused with a
// message on the console and exit code 1 before the port is touched. Rings that cannot be
// allocated stop the program with a message on standard error and exit code 3.
void port_setup(int16_t port_number, int32_t line_speed);
// Uninstalls the port port_setup installed.
void port_teardown();
