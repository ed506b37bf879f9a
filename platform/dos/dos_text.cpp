// A buffered text stream on a handle, read the way DOS text mode reads: CR before LF dropped,
// Ctrl-Z ends the stream.
#include <new>

#include "platform/dos/dos.h"

struct DosTextStream {
    int handle;
    int pushed; // a byte read ahead while looking past a CR, or -1
    bool ended;
    // Bytes from pos up to len are still unread; the two being equal means the buffer must be
    // refilled.
    uint32_t pos, len;
    uint8_t buffer[512];
};

namespace {

int last_error;

int raw_getc(DosTextStream* s) {
    if (s->pushed >= 0) {
        int c = s->pushed;
        s->pushed = -1;
        return c;
    }
    if (s->pos == s->len) {
        int32_t n = dos_read(s->handle, s->buffer, sizeof s->buffer);
        // End of file and a read error both come back as -1, so callers cannot tell them apart.
        if (n <= 0) return -1;
        s->pos = 0;
        s->len = static_cast<uint32_t>(n);
    }
    return s->buffer[s->pos++];
}

} // namespace

// The stream takes over the handle, and dos_text_close closes it. On a null return the handle is
// still open and the caller's to close, as dos_text_open does.
DosTextStream* dos_text_fdopen(int handle) {
    DosTextStream* s = new (std::nothrow) DosTextStream;
    if (s == nullptr) return nullptr;
    s->handle = handle;
    s->pushed = -1;
    s->ended = false;
    s->pos = s->len = 0;
    return s;
}

DosTextStream* dos_text_open(const char* path) {
    int handle = dos_open(path, DOS_OPEN_READ | DOS_SHARE_DENY_NONE);
    if (handle < 0) {
        // dos_open returns negated codes; the positive code is kept for dos_text_error.
        last_error = -handle;
        return nullptr;
    }
    DosTextStream* s = dos_text_fdopen(handle);
    if (s == nullptr) {
        dos_close(handle);
        last_error = DOS_EMFILE;
        return nullptr;
    }
    last_error = 0;
    return s;
}

int dos_text_error() {
    return last_error;
}

int dos_text_getc(DosTextStream* s) {
    if (s->ended) return -1;
    int c = raw_getc(s);
    // Once ended is set no more is read, even if bytes follow the Ctrl-Z.
    if (c < 0 || c == 0x1A) {
        s->ended = true;
        return -1;
    }
    if (c == '\r') {
        int next = raw_getc(s);
        if (next == '\n') return '\n';
        // A lone CR is returned and the byte after it waits for the next call, where it gets the
        // same checks: CR CR LF reads as CR, then LF. At end of file next is -1, which is also the
        // mark for nothing pushed.
        s->pushed = next;
    }
    return c;
}

// Keeps the newline and splits long lines: with size 5, "ABCDEF" and a newline come back as
// "ABCD", then "EF" with the newline. A size of 1 gives an empty string without reading.
char* dos_text_gets(char* buffer, int size, DosTextStream* s) {
    if (size <= 0) return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = dos_text_getc(s);
        if (c < 0) break;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0 && size > 1) return nullptr;
    buffer[n] = '\0';
    return buffer;
}

void dos_text_close(DosTextStream* s) {
    if (s == nullptr) return;
    dos_close(s->handle);
    delete s;
}
