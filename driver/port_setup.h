// Installs and configures the run's port before the transfer and puts it back afterwards.
#pragma once
#include <cstdint>

constexpr uint16_t RING_SIZE = 10240;
constexpr uint32_t MAX_BAUD_ARGUMENT = 57600;
constexpr uint8_t START_FLOW_MODE = 0x17;

// Refuses a port number outside 1 to 8 or a speed below 2 with a message and exit code 1.
void port_setup(int16_t port_number, int32_t line_speed);
void port_teardown();
