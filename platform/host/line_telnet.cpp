// The telnet layer between a line's rings and its descriptor.
#include "platform/host/line_telnet.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/host/line.h"

namespace {

constexpr uint8_t CR = '\r';
constexpr size_t CHUNK = 1 << 14; // raw bytes per read or write

LineTelnet units[LINE_UNITS];

void queue(LineTelnet& t, uint8_t verb, uint8_t option) {
    if (t.reply_count + 3 > TELNET_REPLY_BYTES) return; // a peer flooding requests: it has enough
    t.reply[t.reply_count++] = TELNET_IAC;
    t.reply[t.reply_count++] = verb;
    t.reply[t.reply_count++] = option;
}

// Refuses an option the first time it is asked for; a repeat is not answered again.
void refuse_once(LineTelnet& t, int side, uint8_t option, uint8_t answer) {
    uint8_t bit = static_cast<uint8_t>(1u << (option & 7));
    uint8_t& seen = t.refused[side][option >> 3];
    if (seen & bit) return;
    seen |= bit;
    queue(t, answer, option);
}

void negotiate(LineTelnet& t, uint8_t verb, uint8_t option) {
    bool binary = option == TELNET_BINARY;
    switch (verb) {
    case TELNET_DO:
        if (!binary)
            refuse_once(t, 0, option, TELNET_WONT);
        else if (!t.we_binary) {
            t.we_binary = true;
            queue(t, TELNET_WILL, option);
        }
        break;
    case TELNET_WILL:
        if (!binary)
            refuse_once(t, 1, option, TELNET_DONT);
        else if (!t.peer_binary) {
            t.peer_binary = true;
            queue(t, TELNET_DO, option);
        }
        break;
    case TELNET_DONT: // only an option that is on needs an answer to going off
        if (binary && t.we_binary) {
            t.we_binary = false;
            queue(t, TELNET_WONT, option);
        }
        break;
    default: // WONT
        if (binary && t.peer_binary) {
            t.peer_binary = false;
            queue(t, TELNET_DONT, option);
        }
        break;
    }
}

bool transient(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// Writes the waiting answers; false with errno set when the descriptor failed for good.
bool flush_replies(Line& l) {
    LineTelnet& t = *l.telnet;
    while (t.reply_count > 0) {
        ssize_t put = write(l.write_fd, t.reply, static_cast<size_t>(t.reply_count));
        if (put <= 0) return put < 0 && transient(errno);
        t.reply_count -= static_cast<int>(put);
        std::memmove(t.reply, t.reply + put, static_cast<size_t>(t.reply_count));
    }
    return true;
}

} // namespace

LineTelnet* line_telnet_attach(uint8_t unit) {
    LineTelnet& t = units[unit & 3];
    t = LineTelnet{};
    return &t;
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
            if (c == CR && !t.peer_binary) t.state = LineTelnet::CR;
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
    int saved = errno;
    if (!t.split) flush_replies(l);
    errno = saved;
    static uint8_t raw[CHUNK], data[CHUNK];
    for (;;) {
        ssize_t got = read(l.read_fd, raw, room);
        if (got <= 0) return got;
        size_t n = line_telnet_decode(t, raw, static_cast<size_t>(got), data);
        saved = errno;
        if (!t.split) flush_replies(l);
        errno = saved;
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
            else if (c == CR && !t.we_binary)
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
