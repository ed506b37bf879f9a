// The driver's progress callback for the ZMODEM engine: turns the engine's texts into display
// updates, then polls the abort keys.
#pragma once
#include <cstdint>

#include "zmodem/zm_context.h"

constexpr unsigned ZMODEM_COPY_SIZE = 262; // a longer text is cut to 261 bytes

// 1 go on, 0 stop. Kind and value are ignored: the engine puts everything in the text.
uint16_t zmodem_progress(uint16_t kind, const char* text, uint16_t value);
// Set by the engine's "Done" text: a receive call that answers 0 after it ended the batch.
extern bool zmodem_batch_done;
// The receiving run's engine state, when there is one: a refused offer is logged as
// "skipped: exists" when the file already there was the reason.
extern const ZmReceiver* zmodem_receiver;
