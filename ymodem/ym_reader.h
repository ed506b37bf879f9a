// The receiver's block reader with its requests, acknowledgements and error count.
#pragma once
#include <cstdint>

#include "ymodem/ym_link.h"

struct YmReader {
    uint32_t expected_block; // next data block wanted; 32-bit for files up to 4 GiB - 1
    bool first_block_pending;
    bool sum_fallback; // ask with NAK (8-bit sum) instead of "C"
    bool syn_block;    // the block being read started with SYN
    const char* status_text;
    uint16_t errors;
    bool can_flag;
    uint16_t length; // data bytes of the block just taken (128 or 1024)
    uint8_t number;  // its number byte
    uint8_t buffer[1024];
};

enum YmBlockResult : uint8_t {
    YM_BLOCK_HEADER, // block 0 while block 1 is expected
    YM_BLOCK_DATA,   // the next data block (acknowledged and reported; not yet written)
    YM_BLOCK_EOF,    // EOT taken and acknowledged
    YM_BLOCK_ENDED,  // the call has taken an error exit
};

// expected_block 1, first block pending, CRC-16 requests, status "Init", no errors.
void ym_reader_start(YmReader& reader);
YmBlockResult ym_read_block(YmLink& link, YmReader& reader);
// Queues the request byte ("C", NAK or "G") with its number when acks are numbered. False when
// the call has ended (a streaming receiver never asks again after its first block).
bool ym_send_request(YmLink& link, YmReader& reader);
// Queues ACK (and the number when acks are numbered); in streaming only when always is set.
void ym_send_ack(const YmLink& link, uint8_t number, bool always);
