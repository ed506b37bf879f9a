// A telnet connection under a line: the UART model sees the peer's 8-bit data and nothing else.
// Both directions are binary from the first byte, since a board may have agreed BINARY before it
// started us; at start-up we ask once for what a board's server asks of a caller (BINARY both
// ways, SGA both ways, ECHO on our side) and wait for nothing. A direction falls back to text
// rules (a CR is followed by NUL) only when the peer refuses BINARY for it. Options follow the
// RFC 1143 rules: a request for the state in force is not answered, so two ends never loop, and
// an option we refuse is refused once. Sent bytes 0xFF are doubled; received IAC IAC is one 0xFF,
// commands and subnegotiations are taken out.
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
constexpr uint8_t TELNET_ECHO = 1;
constexpr uint8_t TELNET_SGA = 3;
// Answers formed for one write; what does not fit, or is not taken, stays owed, not lost.
constexpr int TELNET_REPLY_BYTES = 192;

// The two sides of an option: ours (the peer says DO/DONT) and the peer's (WILL/WONT).
enum TelnetSide : uint8_t { TELNET_US, TELNET_HIM };
// An option's state on one side. We never ask to turn an option off, so there is no WANTNO.
enum TelnetQ : uint8_t { TELNET_NO, TELNET_YES, TELNET_WANTYES };

struct LineTelnet {
    enum State : uint8_t { DATA, CR, IAC, OPTION, SUB, SUB_IAC };
    State state = DATA;
    uint8_t verb = 0;            // WILL, WONT, DO or DONT awaiting its option
    uint8_t q[2][256] = {};      // TelnetQ by side and option
    uint8_t owed[2][32] = {};    // the peer is due a statement of this side's state of the option
    uint8_t refused[2][32] = {}; // options refused already: asked again, not answered
    // A write stopped between the two bytes a 0xFF or a CR is sent as: the second is still due.
    bool split = false;
    uint8_t split_byte = 0;
    // A write stopped inside an answer: the rest of it goes before anything else.
    uint8_t reply[2] = {};
    int reply_count = 0;
};

// The state at start-up: binary both ways, the start-up requests owed.
void line_telnet_reset(LineTelnet& t);
// The telnet state of a unit (0-3), reset; line_open gives it to the line and sends what is owed.
LineTelnet* line_telnet_attach(uint8_t unit);
// Writes what is owed to the peer as far as the descriptor takes it now (never waits).
void line_telnet_flush(Line& l);

// readv and writev for a line with telnet: the same results, counted in the line's own bytes.
// The read answers negotiations as it finds them; answers the descriptor could not take at once
// stay owed and go with the next read or write (coalesced: only the last state of an option).
ssize_t line_telnet_readv(Line& l, const iovec* iov, int count);
ssize_t line_telnet_writev(Line& l, const iovec* iov, int count);

// The decoder alone, for tests: takes raw bytes, writes the data they carry to out (at most n
// bytes), notes the answers owed; returns the number of data bytes.
size_t line_telnet_decode(LineTelnet& t, const uint8_t* raw, size_t n, uint8_t* out);
// Forms owed answers, in option order, into out (at most room bytes, whole commands); returns
// the bytes formed. What did not fit stays owed.
size_t line_telnet_take_answers(LineTelnet& t, uint8_t* out, size_t room);
// Whether data on that side is binary: until the peer refuses BINARY for it.
inline bool line_telnet_binary(const LineTelnet& t, TelnetSide side) {
    return t.q[side][TELNET_BINARY] != TELNET_NO;
}
