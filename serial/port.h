// The serial port service: eight port blocks driven by the UART interrupt handler, installed by
// index, and byte-level operations on the calling task's current port.
//
// Every operation below except port_install, port_uninstall and port_uninstall_all works on the
// calling task's current port (the one it installed last). Misuse ends the program: a message on
// standard error and exit code 3.
#pragma once
#include <cstddef>
#include <cstdint>

struct PortBlock;
struct TaskRecord;

// One per task that has ever had a current port; kept in a list, never freed.
struct TaskPortRecord {
    TaskPortRecord* next; // nullptr at the end of the list
    TaskRecord* task;     // the kernel's current_task of the owning task
    PortBlock* port;      // the task's current port
    void* engine_slot_a;  // free for an engine's per-task data; nullptr when empty
    void* engine_slot_b;  // a second such slot; nullptr when empty
};

// Installs block `index` (0-7; blocks 0-3 are COM1-COM4, 4-7 the same four UARTs again) with
// rings of the given sizes and makes it the calling task's current port. Returns 1, or 0 when a
// ring could not be allocated (the block is then left as it was: not installed, vector untouched).
uint16_t port_install(uint16_t index, uint16_t rx_size, uint16_t tx_size);
// Puts the port and its vector back as found (DTR kept raised) and frees its rings.
void port_uninstall(uint16_t index);
// Exit-time clean-up: uninstalls every installed block without waiting for the service lock.
void port_uninstall_all();

// Speed in bits per second (0 means 115200; otherwise at least 2), data bits 5-8,
// parity 0 none, 1 odd, 2 even, 3 mark, 4 space, stop bits 1 or 2.
void port_set_line(uint16_t speed, uint8_t data_bits, uint8_t parity, uint8_t stop_bits);
// Writes line-format bits 0-5 of the line control register; returns the previous bits 0-5.
// 3 is 8 data bits, no parity, one stop bit.
uint8_t port_swap_format(uint8_t format);

int port_rx_ready();           // 1 if a received byte waits, else 0
uint8_t port_get_byte();       // waits (yielding) while the receive ring is empty
void port_put_byte(uint8_t b); // waits (yielding) while the send ring is full
void port_purge_rx();          // drops received bytes and undoes receive flow control
void port_purge_tx();          // drops bytes not yet handed to the UART
// Before a resend the peer asked for: drops every byte not yet on the wire (the send ring, the
// UART and what the line beyond it holds and can take back), so none of the old stream goes out
// after the request was read, and tells the line that `wasted` bytes sent were wasted, so it
// queues less beyond the UART from now on.
void port_restart_tx(uint32_t wasted);
// Before a cancel: drops the send ring and, after the operator's stop, every byte not yet on the
// wire (what the UART and the line beyond it still hold, as on carrier loss), since on a slow line
// that would take seconds to leave before the peer heard of the stop.
void port_purge_for_cancel();
// Ends a hold by the peer's XOFF now, as its time-out would: for an engine about to send a
// request that must not wait behind an XOFF that was line noise.
void port_release_xoff();
// 1 while an XOFF of ours is out to the peer (or waits to go) and no XON has followed it.
int port_xoff_out();
int port_tx_empty(); // 1 once the send ring is empty (the UART may still be shifting)
int port_carrier();  // 1 while the modem status shows carrier (DCD)

// Flow-control mode, bits 0-3 (4-7 ignored):
constexpr uint8_t PORT_FLOW_RTS = 0x01;       // lower RTS at the receive high-water mark
constexpr uint8_t PORT_FLOW_OBEY_XON = 0x02;  // obey XON/XOFF from the peer
constexpr uint8_t PORT_FLOW_SEND_XOFF = 0x04; // send XOFF/XON at the water marks; wait for CTS
constexpr uint8_t PORT_FLOW_CTRL_CK = 0x08;   // take Ctrl-C and Ctrl-K out of the data, flagged
void port_set_flow(uint8_t mode);
uint8_t port_flow_state(); // the mode, bits 0-3

void port_send_break(); // a line break of one to two clock ticks
uint16_t port_baud();   // speed as last set (0 stands for 115200)
uint8_t port_number();  // index 0-7 of the current port

// The calling task's record (fatal stop when it has none). Takes the service lock and gives it
// back before returning when release_lock is true; otherwise the caller holds it afterwards.
TaskPortRecord* port_find_record(bool release_lock);

// Drops what waits to be sent and queues the cancel sequence: ten CAN, then ten backspaces.
constexpr size_t PORT_CANCEL_LENGTH = 20;
extern const uint8_t port_cancel_sequence[PORT_CANCEL_LENGTH];
void port_send_cancel();
// Waits, yielding, until the send ring is empty and the UART has shifted its last byte out, for
// at most `tenths` of a second; a hold by the peer's XOFF is ended first. 1 drained, 0 not (time
// up, carrier lost).
int port_drain_tx(uint16_t tenths);

// Bulk forms for the engines' hot paths; each behaves exactly as the loop in its comment, with
// one lock and one current-port lookup for the whole run.
// for (i < count) port_put_byte(data[i]);
void port_put_bytes(const uint8_t* data, size_t count);
// while (n < max && port_rx_ready()) out[n++] = port_get_byte(); return n;   (never waits)
size_t port_get_bytes(uint8_t* out, size_t max);
