// A remote command received in place of a file offer.
#pragma once
#include <cstdint>

// On a ZCOMMAND header: ZCOMPL when the command was answered and the batch ended, or ZNAK when its
// text arrived damaged (a ZNAK went out; the invitation loop reads the next header).
int16_t zm_receive_command();
