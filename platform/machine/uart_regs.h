// The 16550's registers and bits as the hardware defines them, and where the four COM ports sit:
// the one vocabulary of the UART model and of the port service that programs it.
#pragma once
#include <cstdint>

// Register offsets from a UART's base port. Offsets 0 and 1 are the divisor latch while
// UART_LCR_DLAB is set.
constexpr uint8_t UART_RX = 0;  // receive buffer (read)
constexpr uint8_t UART_TX = 0;  // transmit holding register (write)
constexpr uint8_t UART_DLL = 0; // divisor latch, low byte
constexpr uint8_t UART_IER = 1; // interrupt enable
constexpr uint8_t UART_DLM = 1; // divisor latch, high byte
constexpr uint8_t UART_IIR = 2; // interrupt identification (read)
constexpr uint8_t UART_FCR = 2; // FIFO control (write)
constexpr uint8_t UART_LCR = 3; // line control
constexpr uint8_t UART_MCR = 4; // modem control
constexpr uint8_t UART_LSR = 5; // line status
constexpr uint8_t UART_MSR = 6; // modem status
constexpr uint8_t UART_SCR = 7; // scratch
constexpr uint8_t UART_REGISTERS = 8;

// Interrupt enable
constexpr uint8_t UART_IER_RDI = 0x01;  // received data (and FIFO time-out)
constexpr uint8_t UART_IER_THRI = 0x02; // transmitter holding register empty
constexpr uint8_t UART_IER_RLSI = 0x04; // receiver line status
constexpr uint8_t UART_IER_MSI = 0x08;  // modem status
constexpr uint8_t UART_IER_ALL = 0x0F;

// Interrupt identification: the cause in bits 0-3, FIFOs on in bits 6-7
constexpr uint8_t UART_IIR_NO_INT = 0x01;  // nothing pending
constexpr uint8_t UART_IIR_ID = 0x07;      // the cause, with the FIFO time-out's bit 3 left out
constexpr uint8_t UART_IIR_MSI = 0x00;     // modem status changed
constexpr uint8_t UART_IIR_THRI = 0x02;    // transmitter holding register empty
constexpr uint8_t UART_IIR_RDI = 0x04;     // received data at the trigger level
constexpr uint8_t UART_IIR_RLSI = 0x06;    // receiver line status
constexpr uint8_t UART_IIR_TIMEOUT = 0x0C; // received data below the trigger level, line quiet
constexpr uint8_t UART_IIR_FIFO_ON = 0xC0;

// FIFO control
constexpr uint8_t UART_FCR_ENABLE_FIFO = 0x01;
constexpr uint8_t UART_FCR_CLEAR_RCVR = 0x02;
constexpr uint8_t UART_FCR_CLEAR_XMIT = 0x04;
constexpr uint8_t UART_FCR_DMA_SELECT = 0x08;
constexpr uint8_t UART_FCR_TRIGGER_MASK = 0xC0; // receive trigger level: 1, 4, 8 or 14 bytes
constexpr uint8_t UART_FCR_TRIGGER_1 = 0x00;
constexpr uint8_t UART_FCR_TRIGGER_4 = 0x40;
constexpr uint8_t UART_FCR_TRIGGER_8 = 0x80;
constexpr uint8_t UART_FCR_TRIGGER_14 = 0xC0;
constexpr uint8_t UART_FIFO_DEPTH = 16;
constexpr uint8_t UART_FCR_TRIGGER_LEVELS[4] = {1, 4, 8, 14}; // by bits 6-7

// Line control
constexpr uint8_t UART_LCR_WLEN_MASK = 0x03; // word length less 5
constexpr uint8_t UART_LCR_WLEN8 = 0x03;
constexpr uint8_t UART_LCR_STOP = 0x04;   // two stop bits
constexpr uint8_t UART_LCR_PARITY = 0x08; // parity on
constexpr uint8_t UART_LCR_EPAR = 0x10;   // even parity
constexpr uint8_t UART_LCR_SPAR = 0x20;   // stick parity
constexpr uint8_t UART_LCR_FORMAT = 0x3F; // the line format: bits 0-5
constexpr uint8_t UART_LCR_SBC = 0x40;    // send break
constexpr uint8_t UART_LCR_DLAB = 0x80;   // divisor latch access

// Modem control
constexpr uint8_t UART_MCR_DTR = 0x01;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_OUT1 = 0x04;
constexpr uint8_t UART_MCR_OUT2 = 0x08; // gates the interrupt line to the controller
constexpr uint8_t UART_MCR_LOOP = 0x10;
constexpr uint8_t UART_MCR_WRITABLE = 0x1F;

// Line status
constexpr uint8_t UART_LSR_DR = 0x01;   // data ready
constexpr uint8_t UART_LSR_OE = 0x02;   // overrun
constexpr uint8_t UART_LSR_PE = 0x04;   // parity error
constexpr uint8_t UART_LSR_FE = 0x08;   // framing error
constexpr uint8_t UART_LSR_BI = 0x10;   // break received
constexpr uint8_t UART_LSR_THRE = 0x20; // transmitter holding register empty
constexpr uint8_t UART_LSR_TEMT = 0x40; // transmitter completely empty
constexpr uint8_t UART_LSR_ERRORS = UART_LSR_PE | UART_LSR_FE | UART_LSR_BI;

// Modem status: changes in bits 0-3 (cleared by the read), the lines in bits 4-7
constexpr uint8_t UART_MSR_DCTS = 0x01;
constexpr uint8_t UART_MSR_DDSR = 0x02;
constexpr uint8_t UART_MSR_TERI = 0x04; // ring indicator's trailing edge
constexpr uint8_t UART_MSR_DDCD = 0x08;
constexpr uint8_t UART_MSR_CTS = 0x10;
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DCD = 0x80;
constexpr uint8_t UART_MSR_DELTAS = 0x0F;
constexpr uint8_t UART_MSR_LINES = 0xF0;

// The divisor latch divides this into the speed in bits per second.
constexpr uint32_t UART_CLOCK_BPS = 115200;

// Bits one byte takes on the wire in the format of line control bits 0-5: start, data, parity,
// stop.
constexpr uint32_t uart_bits_per_byte(uint8_t lcr) {
    return 1u + 5u + (lcr & UART_LCR_WLEN_MASK) + ((lcr & UART_LCR_PARITY) ? 1u : 0u) +
           ((lcr & UART_LCR_STOP) ? 2u : 1u);
}

// The four COM ports: UART unit n is COMn+1, at its base port, on its interrupt request line of
// the controller (IRQ n is vector 8 + n).
struct UartComPort {
    uint16_t base;
    uint8_t irq;
};
constexpr int UART_UNITS = 4;
constexpr UartComPort UART_COM_PORTS[UART_UNITS] = {
    {0x3F8, 4}, // COM1
    {0x2F8, 3}, // COM2
    {0x3E8, 4}, // COM3
    {0x2E8, 3}, // COM4
};

// Unit 0-3 of a port in one of the four UARTs' blocks of registers, or -1: bit 8 of the address
// clear for units 1 and 3, bit 4 clear for units 2 and 3, so every register access finds its unit
// in a few instructions.
[[gnu::always_inline]] constexpr int uart_unit_of(uint16_t port) {
    if ((port & 0xFEE8) != 0x02E8) return -1;
    return static_cast<int>(((~port >> 8) & 1) | (((~port >> 4) & 1) << 1));
}

constexpr bool uart_unit_of_matches_the_table() {
    for (int n = 0; n < UART_UNITS; ++n)
        for (uint16_t reg = 0; reg < UART_REGISTERS; ++reg)
            if (uart_unit_of(static_cast<uint16_t>(UART_COM_PORTS[n].base + reg)) != n)
                return false;
    for (uint32_t port = 0; port < 0x10000; port += 8) {
        bool listed = false;
        for (const UartComPort& c : UART_COM_PORTS)
            listed = listed || c.base == port;
        if (!listed && uart_unit_of(static_cast<uint16_t>(port)) >= 0) return false;
    }
    return true;
}
static_assert(uart_unit_of_matches_the_table());
