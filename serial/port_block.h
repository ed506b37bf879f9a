// The port service's own data: the eight port blocks, the current-port records and the
// service-wide values, with the pieces the handler, the installer and the operations share.
#pragma once
#include <cstdint>

#include "kernel/timer.h"
#include "platform/machine/uart_regs.h"
#include "platform/machine/vectors.h"
#include "serial/port.h"

// flow_mode bits: the mode port_set_flow takes in bits 0-3 (PORT_FLOW_*, port.h), the XON/XOFF
// sending state in bits 4-5
constexpr uint8_t PORT_FLOW_MODE_BITS = 0x0F;
constexpr uint8_t PORT_FLOW_XON_WAITING = 0x10;
constexpr uint8_t PORT_FLOW_XOFF_SENT = 0x20;

// flow_state bits
constexpr uint8_t STATE_RTS_LOWERED = 0x01;
constexpr uint8_t STATE_HELD_BY_XOFF = 0x02;
constexpr uint8_t STATE_XOFF_WAITING = 0x04;
constexpr uint8_t STATE_CTRL_CK = 0x08;
constexpr uint8_t STATE_BREAK = 0x10;

// port_flags bits
constexpr uint8_t PFLAG_LINE_WAS_ENABLED = 0x01;
constexpr uint8_t PFLAG_INSTALLED = 0x04;
constexpr uint8_t PFLAG_CHAIN_LAST = 0x08;
constexpr uint8_t PFLAG_CHAIN_FIRST = 0x10;

// line_errors bits: the overflow of the receive ring, and the line status error bits as read
constexpr uint8_t LERR_OVERFLOW = 0x02;
constexpr uint8_t LERR_PARITY = UART_LSR_PE;
constexpr uint8_t LERR_FRAMING = UART_LSR_FE;
constexpr uint8_t LERR_BREAK = UART_LSR_BI;

// Modem-status bits sending waits for: any line at all, or CTS under XON/XOFF receive flow control
constexpr uint8_t TX_MSR_ANY = 0xFF;
constexpr uint8_t TX_MSR_CTS = UART_MSR_CTS;

// The FIFO control the service programs: FIFO on, receive trigger at 8 bytes.
constexpr uint8_t PORT_FCR_ON = UART_FCR_ENABLE_FIFO | UART_FCR_DMA_SELECT | UART_FCR_TRIGGER_8;

constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;
constexpr uint8_t CTRL_C = 0x03;
constexpr uint8_t CTRL_K = 0x0B;

constexpr int PORT_BLOCKS = 8;

struct PortBlock {
    uint8_t index;
    uint8_t vector;
    uint16_t pic_mask_port;
    uint16_t pic_command_port;
    uint8_t pic_enable_mask;
    uint8_t pic_line;
    uint16_t base_port;
    uint16_t ier_port;
    uint16_t iir_port;
    uint16_t lcr_port;
    uint16_t mcr_port;
    uint16_t lsr_port;
    uint16_t msr_port;
    PortBlock* chain_next;
    PortBlock* chain_prev;
    InterruptHandler saved_vector;
    TimerCallback xoff_entry;
    TimerHandle xoff_timer;
    uint8_t flow_mode;
    uint8_t flow_state;
    uint8_t port_flags;
    uint8_t line_errors;
    uint8_t last_msr;
    uint8_t tx_msr_mask;
    uint8_t saved_lcr, saved_dll, saved_dlm, saved_mcr, saved_ier;
    uint8_t* rx_buffer;
    uint16_t rx_head;
    uint16_t rx_tail;
    uint16_t rx_end;
    uint16_t rx_size;
    uint16_t rx_count;
    uint16_t rx_low_water;
    uint16_t rx_high_water;
    uint8_t* tx_buffer;
    uint16_t tx_head;
    uint16_t tx_tail;
    uint16_t tx_end;
    uint16_t tx_size;
    uint16_t tx_count;
    uint16_t baud;
};

extern PortBlock port_blocks[PORT_BLOCKS];
extern TaskPortRecord* port_records; // head of the current-port list; nullptr when empty
extern volatile uint8_t port_lock;   // 1 free, 0 held
extern uint16_t xoff_timeout;        // tenths of a second
extern uint8_t carrier_mask;
extern bool port_lib_ready;

// Interrupt side
void port_interrupt(PortBlock* b); // the common body of the per-block entries
void port_receive_step(PortBlock* b);
bool port_transmit(PortBlock* b);     // true when it emptied the send ring
void port_kick(PortBlock* b);         // callers outside the handler disable interrupts
void port_resume_input(PortBlock* b); // callers disable interrupts
void port_xoff_expired(PortBlock* b);
InterruptHandler port_interrupt_entry(uint8_t index);

// Installation, records, lock and fatal stop
void port_lib_init();
void port_make_current(PortBlock* b);
[[noreturn]] void port_fatal(const char* message);
void port_take_lock();
inline void port_give_lock() {
    port_lock = 1;
}
// The calling task's current port, with port_lock taken; fatal stop when it has none.
PortBlock* port_current_locked();

// Line status read that collects the error bits.
uint8_t port_read_lsr(PortBlock* b);

inline uint16_t port_ring_next(uint16_t pos, uint16_t end) {
    ++pos;
    return pos == end ? 0 : pos;
}
