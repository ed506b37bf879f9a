// A telnet connection under a line: the UART model sees the peer's 8-bit data and nothing else.
// Sent bytes 0xFF are doubled (and CR is followed by NUL while the peer has not agreed to take
// binary); received IAC IAC is one 0xFF, commands and subnegotiations are taken out, CR NUL from
// a peer that does not send binary is CR. BINARY is agreed to both ways, every other option is
// refused, and each request is answered once, so two ends can never loop on one option.
#pragma once
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

struct Line;

constexpr uint8_t TELNET_IAC = 255;
constexpr uint8_t TELNET_DONT = 254;
constexpr uint8_t TELNET_DO = 253;
constexpr uint8_t TELNET_WONT = 252;
constexpr uint8_t TELNET_WILL = 251;
constexpr uint8_t TELNET_SB = 250;
constexpr uint8_t TELNET_SE = 240;
constexpr uint8_t TELNET_BINARY = 0;
constexpr int TELNET_REPLY_BYTES = 4096; // answers not yet written; more are dropped

struct LineTelnet {
    enum State : uint8_t { DATA, CR, IAC, OPTION, SUB, SUB_IAC };
    State state = DATA;
    uint8_t verb = 0;            // WILL, WONT, DO or DONT awaiting its option
    bool we_binary = false;      // the peer said DO BINARY: our output is 8-bit as it stands
    bool peer_binary = false;    // the peer said WILL BINARY: its CR is not followed by NUL
    uint8_t refused[2][32] = {}; // options already refused: [0] DO requests, [1] WILL requests
    // A write stopped between the two bytes a 0xFF or a CR is sent as: the second is still due.
    bool split = false;
    uint8_t split_byte = 0;
    uint8_t reply[TELNET_REPLY_BYTES];
    int reply_count = 0;
};

// The telnet state of a unit (0-3), fresh; line_open gives it to the line.
LineTelnet* line_telnet_attach(uint8_t unit);

// readv and writev for a line with telnet: the same results, counted in the line's own bytes.
// The read answers negotiations as it finds them; answers the descriptor could not take at once
// go with the next read or write (they are a few bytes: only a full descriptor holds them back).
ssize_t line_telnet_readv(Line& l, const iovec* iov, int count);
ssize_t line_telnet_writev(Line& l, const iovec* iov, int count);

// The decoder alone, for tests: takes raw bytes, writes the data they carry to out (at most n
// bytes), queues answers; returns the number of data bytes.
size_t line_telnet_decode(LineTelnet& t, const uint8_t* raw, size_t n, uint8_t* out);
