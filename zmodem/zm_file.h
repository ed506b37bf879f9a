// Received-file handling of the ZMODEM receiver: deciding on an offered file, writing its data,
// closing it with the sender's date. All three work on the current port's context.
#pragma once
#include <cstdint>

// Judges the offer whose file-information text is in transfer_buffer (rx_data_count bytes) and
// whose ZF0..ZF3 the invitation loop stored: 0 with file_handle open at the start position, or -1
// when the file is refused (the texts are reported here).
int16_t zm_open_received();
// Writes the subpacket now in transfer_buffer; false when the write failed (text reported).
bool zm_write_received();
// Gives the open file the offered date and time when there is one, then closes it.
void zm_close_received();
// Closes the open file, if any, without touching its date (teardown of a failed reception).
void zm_close_received_plain();
