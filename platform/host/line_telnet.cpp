// The telnet layer between a line's rings and its descriptor.
#include "platform/host/line_telnet.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "platform/host/line.h"

namespace {

constexpr uint8_t CR = '\r';
constexpr size_t CHUNK = 1 << 14; // raw bytes per read or write

LineTelnet units[LINE_UNITS];

uint8_t bit_of(uint8_t option) {
    return static_cast<uint8_t>(1u << (option & 7));
}

void owe(LineTelnet& t, TelnetSide side, uint8_t option) {
    t.owed[side][option >> 3] |= bit_of(option);
}

// What a board's server keeps on for a caller in character mode; the peer echoing is refused.
bool agreed(TelnetSide side, uint8_t option) {
    return option == TELNET_BINARY || option == TELNET_SGA ||
           (side == TELNET_US && option == TELNET_ECHO);
}

void negotiate(LineTelnet& t, uint8_t verb, uint8_t option) {
    TelnetSide side = verb == TELNET_DO || verb == TELNET_DONT ? TELNET_US : TELNET_HIM;
    uint8_t& q = t.q[side][option];
    if (verb == TELNET_DO || verb == TELNET_WILL) {
        if (q == TELNET_YES) return; // in force already: answering would start a loop
        if (q == TELNET_WANTYES) {   // the answer to our request
            q = TELNET_YES;
            return;
        }
        if (agreed(side, option)) {
            q = TELNET_YES;
            owe(t, side, option);
            return;
        }
        uint8_t& seen = t.refused[side][option >> 3];
        if (seen & bit_of(option)) return; // refused already: a peer that asks again heard it
        seen |= bit_of(option);
        owe(t, side, option);
        return;
    }
    if (q == TELNET_NO) return; // off already
    if (q == TELNET_WANTYES) {
        // Our request refused: that is its answer, and a request not yet sent is dropped.
        q = TELNET_NO;
        t.owed[side][option >> 3] &= static_cast<uint8_t>(~bit_of(option));
        return;
    }
    q = TELNET_NO; // going off is acknowledged
    owe(t, side, option);
}

bool transient(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// Forms owed answers, in option order, without taking them.
size_t form_answers(const LineTelnet& t, uint8_t* out, size_t room) {
    size_t n = 0;
    for (int at = 0; at < 32; ++at) {
        if ((t.owed[TELNET_US][at] | t.owed[TELNET_HIM][at]) == 0) continue;
        for (int k = 0; k < 8; ++k) {
            uint8_t option = static_cast<uint8_t>(at * 8 + k);
            for (TelnetSide side : {TELNET_US, TELNET_HIM}) {
                if (!(t.owed[side][at] & bit_of(option))) continue;
                if (room - n < 3) return n;
                bool on = t.q[side][option] != TELNET_NO;
                out[n++] = TELNET_IAC;
                out[n++] = side == TELNET_US ? (on ? TELNET_WILL : TELNET_WONT)
                                             : (on ? TELNET_DO : TELNET_DONT);
                out[n++] = option;
            }
        }
    }
    return n;
}

// The answers among n formed bytes (whole commands) are no longer owed.
void forget_answers(LineTelnet& t, const uint8_t* formed, size_t n) {
    for (size_t i = 0; i + 2 < n; i += 3) {
        uint8_t verb = formed[i + 1], option = formed[i + 2];
        TelnetSide side = verb == TELNET_WILL || verb == TELNET_WONT ? TELNET_US : TELNET_HIM;
        t.owed[side][option >> 3] &= static_cast<uint8_t>(~bit_of(option));
    }
}

// Writes what is owed; false with errno set when the descriptor failed for good. An answer is
// taken only once the descriptor has taken a byte of it, so until then it follows the state.
bool flush_replies(Line& l) {
    LineTelnet& t = *l.telnet;
    while (t.reply_count > 0) {
        ssize_t put = write(l.write_fd, t.reply, static_cast<size_t>(t.reply_count));
        if (put <= 0) return put < 0 && transient(errno);
        t.reply_count -= static_cast<int>(put);
        t.reply[0] = t.reply[1];
    }
    for (;;) {
        uint8_t formed[TELNET_REPLY_BYTES];
        size_t n = form_answers(t, formed, sizeof formed);
        if (n == 0) return true;
        ssize_t put = write(l.write_fd, formed, n);
        if (put <= 0) return put < 0 && transient(errno);
        size_t begun = (static_cast<size_t>(put) + 2) / 3 * 3;
        forget_answers(t, formed, begun);
        t.reply_count = static_cast<int>(begun - static_cast<size_t>(put));
        std::memcpy(t.reply, formed + put, static_cast<size_t>(t.reply_count));
        if (t.reply_count > 0) return true;
    }
}

} // namespace

void line_telnet_reset(LineTelnet& t) {
    t = LineTelnet{};
    // We ask for what we would agree to.
    for (TelnetSide side : {TELNET_US, TELNET_HIM}) {
        for (uint8_t option : {TELNET_BINARY, TELNET_ECHO, TELNET_SGA}) {
            if (!agreed(side, option)) continue;
            t.q[side][option] = TELNET_WANTYES;
            owe(t, side, option);
        }
    }
}

LineTelnet* line_telnet_attach(uint8_t unit) {
    LineTelnet& t = units[unit & 3];
    line_telnet_reset(t);
    return &t;
}

void line_telnet_flush(Line& l) {
    int saved = errno;
    if (!l.telnet->split) flush_replies(l);
    errno = saved;
}

size_t line_telnet_take_answers(LineTelnet& t, uint8_t* out, size_t room) {
    size_t n = form_answers(t, out, room);
    forget_answers(t, out, n);
    return n;
}

size_t line_telnet_decode(LineTelnet& t, const uint8_t* raw, size_t n, uint8_t* out) {
    size_t got = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = raw[i];
        switch (t.state) {
        case LineTelnet::CR:
            t.state = LineTelnet::DATA;
            if (c == 0) break; // the NUL a non-binary peer puts after CR
            [[fallthrough]];
        case LineTelnet::DATA:
            if (c == TELNET_IAC) {
                t.state = LineTelnet::IAC;
                break;
            }
            out[got++] = c;
            if (c == CR && !line_telnet_binary(t, TELNET_HIM)) t.state = LineTelnet::CR;
            break;
        case LineTelnet::IAC:
            t.state = LineTelnet::DATA;
            if (c == TELNET_IAC) {
                out[got++] = c;
            } else if (c >= TELNET_WILL) {
                t.verb = c;
                t.state = LineTelnet::OPTION;
            } else if (c == TELNET_SB) {
                t.state = LineTelnet::SUB;
            } else if (c < TELNET_SE) {
                out[got++] = c; // not a command: a stray IAC before a data byte
            }
            break; // other commands (NOP, GA, AYT, ...) carry nothing for the data
        case LineTelnet::OPTION:
            negotiate(t, t.verb, c);
            t.state = LineTelnet::DATA;
            break;
        case LineTelnet::SUB:
            if (c == TELNET_IAC) t.state = LineTelnet::SUB_IAC;
            break;
        case LineTelnet::SUB_IAC:
            t.state = c == TELNET_SE ? LineTelnet::DATA : LineTelnet::SUB;
            break;
        }
    }
    return got;
}

ssize_t line_telnet_readv(Line& l, const iovec* iov, int count) {
    LineTelnet& t = *l.telnet;
    size_t room = 0;
    for (int i = 0; i < count; ++i)
        room += iov[i].iov_len;
    if (room > CHUNK) room = CHUNK;
    line_telnet_flush(l);
    static uint8_t raw[CHUNK], data[CHUNK];
    for (;;) {
        ssize_t got = read(l.read_fd, raw, room);
        if (got <= 0) return got;
        size_t n = line_telnet_decode(t, raw, static_cast<size_t>(got), data);
        line_telnet_flush(l);
        if (n == 0) continue; // only commands: read on, an empty result would read as the end
        size_t done = 0;
        for (int i = 0; i < count && done < n; ++i) {
            size_t part = iov[i].iov_len < n - done ? iov[i].iov_len : n - done;
            std::memcpy(iov[i].iov_base, data + done, part);
            done += part;
        }
        return static_cast<ssize_t>(n);
    }
}

ssize_t line_telnet_writev(Line& l, const iovec* iov, int count) {
    LineTelnet& t = *l.telnet;
    ssize_t taken = 0; // the line's bytes wholly handed to the descriptor
    if (t.split) {
        if (write(l.write_fd, &t.split_byte, 1) != 1) return -1;
        t.split = false;
        taken = 1; // the byte at the head of the ring is now wholly sent
    }
    if (!flush_replies(l)) return -1;
    if (t.reply_count > 0) {
        if (taken > 0) return taken;
        errno = EAGAIN;
        return -1;
    }
    // Encodes what fits in one chunk; 'ends' marks where each of the line's bytes ends.
    static uint8_t wire[CHUNK + 1];
    static uint32_t ends[CHUNK];
    size_t w = 0, k = 0, skip = static_cast<size_t>(taken);
    for (int i = 0; i < count && w < CHUNK; ++i) {
        const uint8_t* p = static_cast<const uint8_t*>(iov[i].iov_base);
        size_t j = 0;
        if (skip > 0) {
            size_t s = skip < iov[i].iov_len ? skip : iov[i].iov_len;
            j = s;
            skip -= s;
        }
        for (; j < iov[i].iov_len && w < CHUNK; ++j) {
            uint8_t c = p[j];
            wire[w++] = c;
            if (c == TELNET_IAC)
                wire[w++] = TELNET_IAC;
            else if (c == CR && !line_telnet_binary(t, TELNET_US))
                wire[w++] = 0;
            ends[k++] = static_cast<uint32_t>(w);
        }
    }
    if (w == 0) return taken;
    ssize_t put = write(l.write_fd, wire, w);
    if (put < 0) {
        if (taken > 0 && transient(errno)) return taken;
        return -1;
    }
    size_t sent = 0;
    while (sent < k && ends[sent] <= static_cast<size_t>(put))
        ++sent;
    if (sent < k && (sent == 0 ? 0u : ends[sent - 1]) < static_cast<size_t>(put)) {
        // Half of a two-byte form went out: its second byte goes first next time.
        t.split = true;
        t.split_byte = wire[ends[sent] - 1];
    }
    taken += static_cast<ssize_t>(sent);
    if (taken == 0) {
        errno = EAGAIN; // only the first half of a pair went: nothing whole yet
        return -1;
    }
    return taken;
}
