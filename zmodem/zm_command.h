// A remote command received in place of a file offer.
#pragma once

struct ZmodemContext;

// On a ZCOMMAND header: true when the command was answered and the batch ended, false when its
// text arrived damaged (a ZNAK went out; the invitation loop reads the next header).
bool zm_receive_command(ZmodemContext& z);
