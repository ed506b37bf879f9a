// Received-file handling of the ZMODEM receiver: deciding on an offered file, writing its data,
// closing it with the sender's date. All three work on the current port's context.
#pragma once
#include <cstdint>

struct ZmodemContext;

// Judges the offer whose file-information text is in transfer_buffer (rx_data_count bytes) and
// whose ZF0..ZF3 the invitation loop stored: true with file_handle open at the start position, or
// false when the file is refused (the texts are reported here).
bool zm_open_received(ZmodemContext& z);
// Takes the subpacket now in transfer_buffer for the file; false when a write failed (text
// reported). The data may be held in write_behind until that is full or zm_flush_received runs:
// the receiver flushes before every wait for a header, and closing flushes first.
bool zm_write_received(ZmodemContext& z);
// Writes what write_behind holds; false when the write failed (text reported). Nothing stays held.
bool zm_flush_received(ZmodemContext& z);
// Writes whatever write_behind holds for every context with an open file, without taking the
// system lock: for the program's exit processing, when a signal ends a reception.
void zm_flush_received_at_exit();
// Flushes, gives the open file the offered date and time when there is one, then closes it.
void zm_close_received(ZmodemContext& z);
// Flushes and closes the open file, if any, without touching its date (teardown of a failed
// reception).
void zm_close_received_plain(ZmodemContext& z);
// Whether a sparse file's data may go where a ZDATA header asks: only within the offered length,
// so a sender cannot make the file grow past its offer (an offer without a length is taken only
// at the position reached).
bool zm_sparse_position_allowed(const ZmodemContext& z, uint32_t position);
// Whether the subpacket just read (rx_data_count bytes at rx_file_position) may be written: inside
// the offer for a sparse file, and in any file without its position passing 4 GiB - 1.
bool zm_data_in_bounds(const ZmodemContext& z);
