// The ZMODEM receiver's operations below zm_receive, shared with the remote-command handling.
#pragma once
#include <cstdint>

struct ZmodemContext;

// How the invitation loop ended.
enum class ZmOffer : uint8_t {
    file,      // a file is offered: its file-information text is in transfer_buffer
    batch_end, // the sender ended the batch (or a remote command was answered)
    failed,
};

// How the reception of an offered file ended.
enum class ZmReceived : uint8_t {
    file,    // received to its ZEOF
    skipped, // refused here, or skipped by the sender
    failed,
};

// The invitation loop: ZRINIT until a file is offered or the batch ends.
ZmOffer zm_await_zfile(ZmodemContext& z);
// The data phase of the offered file.
ZmReceived zm_receive_file(ZmodemContext& z);
// Sends the attention string: 0xDD a line break, 0xDE a one-second pause, other bytes raw.
void zm_send_attention(ZmodemContext& z);
// The closing ZFIN exchange and the wait for "OO".
void zm_receiver_finish(ZmodemContext& z);
