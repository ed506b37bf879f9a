// The ZMODEM receiver's operations below zm_receive, shared with the remote-command handling.
#pragma once
#include <cstdint>

// The invitation loop: ZFILE (an offer is in transfer_buffer), ZCOMPL (the batch ended) or -1.
int16_t zm_await_zfile();
// The data phase of the offered file: ZEOF, ZSKIP or -1.
int16_t zm_receive_file();
// Sends the attention string: 0xDD a line break, 0xDE a one-second pause, other bytes raw.
void zm_send_attention();
// The closing ZFIN exchange and the wait for "OO".
void zm_receiver_finish();
