#include "platform/dos/key_decoder.h"

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint16_t KEY_ESC = 0x011B;
constexpr uint16_t KEY_UNKNOWN_EXTENDED = 0xFF00;

// Scan codes of the PC keyboard for the keys terminals send as sequences.
uint16_t extended(uint8_t scan) {
    return static_cast<uint16_t>(scan << 8);
}

uint16_t letter_key(uint8_t final) {
    switch (final) {
    case 'A':
        return extended(0x48); // up
    case 'B':
        return extended(0x50); // down
    case 'C':
        return extended(0x4D); // right
    case 'D':
        return extended(0x4B); // left
    case 'H':
        return extended(0x47); // home
    case 'F':
        return extended(0x4F); // end
    case 'P':
        return extended(0x3B); // F1
    case 'Q':
        return extended(0x3C); // F2
    case 'R':
        return extended(0x3D); // F3
    case 'S':
        return extended(0x3E); // F4
    default:
        return KEY_UNKNOWN_EXTENDED;
    }
}

uint16_t tilde_key(int number) {
    switch (number) {
    case 1:
    case 7:
        return extended(0x47); // home
    case 2:
        return extended(0x52); // insert
    case 3:
        return extended(0x53); // delete
    case 4:
    case 8:
        return extended(0x4F); // end
    case 5:
        return extended(0x49); // page up
    case 6:
        return extended(0x51); // page down
    case 11:
        return extended(0x3B);
    case 12:
        return extended(0x3C);
    case 13:
        return extended(0x3D);
    case 14:
        return extended(0x3E);
    case 15:
        return extended(0x3F); // F5
    case 17:
        return extended(0x40);
    case 18:
        return extended(0x41);
    case 19:
        return extended(0x42);
    case 20:
        return extended(0x43);
    case 21:
        return extended(0x44); // F10
    case 23:
        return extended(0x85); // F11
    case 24:
        return extended(0x86); // F12
    default:
        return KEY_UNKNOWN_EXTENDED;
    }
}

uint16_t plain_key(uint8_t byte) {
    if (byte == 0) return 0x0300;    // Ctrl-2 / Ctrl-Space, as the BIOS reports it
    if (byte == 0x7F) return 0x0E08; // the Backspace key of a terminal
    if (byte == '\r') return 0x1C0D;
    return byte;
}

// The key a complete CSI sequence stands for ("ESC [" params final).
uint16_t csi_key(const uint8_t* p, int n) {
    uint8_t final = p[n - 1];
    if (final == '~') {
        int number = 0;
        for (int i = 2; i < n - 1 && p[i] >= '0' && p[i] <= '9'; ++i)
            number = number * 10 + (p[i] - '0');
        return tilde_key(number);
    }
    return letter_key(final);
}

// Length of a complete sequence at the start of pending, 0 while it is still incomplete.
int complete_length(const KeyDecoder* d) {
    if (d->count < 2) return 0;
    uint8_t second = d->pending[1];
    if (second == '[') {
        for (int i = 2; i < d->count; ++i)
            if (d->pending[i] >= 0x40 && d->pending[i] <= 0x7E) return i + 1;
        return 0;
    }
    if (second == 'O') return d->count >= 3 ? 3 : 0;
    return 2; // Esc and a key: the terminal's Alt form of that key
}

void drop_front(KeyDecoder* d, int n) {
    for (int i = n; i < d->count; ++i)
        d->pending[i - n] = d->pending[i];
    d->count -= n;
}

} // namespace

void key_decoder_feed(KeyDecoder* d, uint8_t byte, uint64_t now_ns, void (*emit)(uint16_t key)) {
    key_decoder_idle(d, now_ns, emit);
    if (d->count == 0) {
        if (byte != ESC) {
            emit(plain_key(byte));
            return;
        }
        d->pending[0] = ESC;
        d->count = 1;
        d->since_ns = now_ns;
        return;
    }
    if (d->count == 1 && byte == ESC) {
        // Esc pressed twice: the first stands alone.
        emit(KEY_ESC);
        d->since_ns = now_ns;
        return;
    }
    if (d->count < static_cast<int>(sizeof d->pending)) d->pending[d->count++] = byte;
    int n = complete_length(d);
    if (n == 0 && d->count < static_cast<int>(sizeof d->pending)) return;
    if (n == 0) n = d->count; // overlong: not a key
    uint16_t key = KEY_UNKNOWN_EXTENDED;
    if (d->pending[1] == '[')
        key = csi_key(d->pending, n);
    else if (d->pending[1] == 'O')
        key = letter_key(d->pending[2]);
    emit(key);
    drop_front(d, n);
}

void key_decoder_idle(KeyDecoder* d, uint64_t now_ns, void (*emit)(uint16_t key)) {
    if (d->count == 0) return;
    uint64_t waited = now_ns - d->since_ns;
    if (d->count == 1 && waited >= ESC_ALONE_NS) {
        emit(KEY_ESC);
        d->count = 0;
    } else if (d->count > 1 && waited >= SEQUENCE_LIMIT_NS) {
        d->count = 0; // a broken sequence is dropped, never read as Esc
    }
}
