// The sender's reader of acknowledgements and start characters.
#pragma once
#include <cstdint>

#include "ymodem/ym_link.h"

enum YmAckState : uint8_t {
    YM_ACK_IDLE,
    YM_ACK_AFTER_ACK,
    YM_ACK_AFTER_NAK, // after NAK, "C" or "G"
    YM_ACK_NUMBER,    // ACK + number
    YM_NAK_NUMBER,    // NAK-like + number
    YM_ACK_DONE,
};

// Block counts are 32-bit so that files up to 4 GiB - 1 plan and count right.
struct YmAcks {
    int32_t next_block;  // slot of the next block to put on the line
    int32_t acked_block; // highest slot acknowledged; -1 while a header block is owed
    int32_t end_slot;    // slot of the EOT: data blocks + 1
    uint16_t window;     // window in force
    YmCheckMode check_mode;
    bool streaming; // data blocks count as acknowledged without waiting
    bool batch_end; // the call ends the batch
    YmAckState state;
    uint16_t saved_number;
    uint16_t errors; // start and retransmission requests since the last ACK
    bool can_flag;
};

// Sets up the state for the start of a file (or of the batch end): next_block 1, window 1,
// check mode undecided; acked_block and end_slot are the caller's.
void ym_acks_start(YmAcks& acks);
// Takes every byte already received and updates the state. False when the call has ended
// (two CAN, or a report answered with 0).
bool ym_read_acks(YmLink& link, YmAcks& acks);
