// The ZMODEM sender's operations below zm_send_file.
#pragma once
#include <cstdint>

// Reads headers until a ZRINIT is adopted (then ZSINIT when needed): 0, or -1.
int16_t zm_await_zrinit();
// Offers the escaping wish with ZSINIT when the receiver did not ask for it: 0, or -1.
int16_t zm_send_zsinit();
// Offers the open file (file-information text of `length` bytes) and runs it to its end:
// 0 sent, ZSKIP skipped by the receiver, -1 failed.
int16_t zm_send_zfile(const uint8_t* info, uint16_t length);
// The ZFIN exchange that ends the batch.
void zm_sender_finish();
// The data phase and the ZEOF exchange of the open file, positioned at tx_position:
// 0 the receiver has it all, ZSKIP skipped, -1 failed.
int16_t zm_data_phase();
