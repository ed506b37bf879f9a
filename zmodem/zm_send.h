// The ZMODEM sender's operations below zm_send_file.
#pragma once
#include <cstdint>

struct ZmodemContext;

// How the offer of a file, or its data phase, ended.
enum class ZmSent : uint8_t {
    done,    // the receiver has the whole file
    skipped, // the receiver skipped it
    failed,
};

// Reads headers until a ZRINIT is adopted (then ZSINIT when needed): true, or false when the
// receiver never got ready.
bool zm_await_zrinit(ZmodemContext& z);
// Offers the escaping wish with ZSINIT when the receiver did not ask for it: false when that
// offer was not acknowledged.
bool zm_send_zsinit(ZmodemContext& z);
// Offers the open file (file-information text of `length` bytes) and runs it to its end.
ZmSent zm_send_zfile(ZmodemContext& z, const uint8_t* info, uint16_t length);
// The ZFIN exchange that ends the batch.
void zm_sender_finish(ZmodemContext& z);
// The data phase and the ZEOF exchange of the open file, positioned at tx_position.
ZmSent zm_data_phase(ZmodemContext& z);
