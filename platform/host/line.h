// The host end of a COM port: a serial device or pty, inherited descriptors, a TCP connection or
// a spawned program, chosen by KSZ_COMn. Bytes are buffered in two big rings and moved by
// non-blocking batched reads and writes; the UART model takes and gives bytes through the inline
// ring operations below, and the line's pump (line_pump.h) decides when the host is read and
// written.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/host/line_window.h"

constexpr int LINE_UNITS = 4;
constexpr uint32_t LINE_RING_BYTES = 1u << 18; // each direction; a power of two
// Output the ring holds ahead of the host at most, so writes are batched.
constexpr uint32_t LINE_OUT_LIMIT = 1u << 15;
// Everything queued beyond the UART (the output ring and the host's own queue of our output) is
// garbage to the peer once it asks for a resend, so it is kept to a few ticks of what the line is
// seen to drain: at least the floor, so a slow line still streams in batches, and at most the cap,
// which a fast peer never feels; and never above the window the errors allow (line_window.h),
// since a buffer further on that swallows writes at once makes the line look faster than it is. Two
// ticks: the writer tops it up once half has left, so a tick's worth covers its own wake-up and a
// peer that reads a tick's worth at a time; every tick more costs each resend a tick of line time.
constexpr uint32_t LINE_QUEUE_TICKS = 2;
constexpr uint32_t LINE_QUEUE_FLOOR = 512;
constexpr uint32_t LINE_QUEUE_CAP = 1u << 17;
// Input read ahead of the UART at most, for the same reason on the receiving side.
constexpr uint32_t LINE_IN_LIMIT = 1u << 15;
// A host that has taken no byte of pending output for this long (longer than any protocol
// time-out, and than the 60 s a peer may pause and then go on) has a peer that stopped reading:
// that counts as a failed write. Serial devices are left alone, since their CTS may hold output
// back for as long as the other end wants.
constexpr uint64_t LINE_STALL_NS = 90ull * 1000000000ull;

struct LineTelnet;

enum LineKind : uint8_t {
    LINE_NONE,   // not opened (or a test's detached unit): bytes written vanish, none arrive
    LINE_DEVICE, // a terminal device with modem lines (a real serial port)
    LINE_TTY,    // a terminal without modem lines (a pty)
    LINE_FD,     // inherited descriptors
    LINE_TCP,
    LINE_EXEC,
};

// What a KSZ_COMn value names, parsed without opening anything.
struct LineValue {
    LineKind kind;
    int read_fd, write_fd; // LINE_FD
    const char* text;      // the path, "HOST:PORT" or the command (points into the value)
    bool telnet;           // telnet:HOST:PORT
};
// False when the value is not usable (the message says why).
bool line_parse(const char* value, LineValue* parsed, const char** message);

// How a line's reads are best batched: after a read that found bytes, how long the host is
// left alone so that the next read takes more.
enum LineReadBatch : uint8_t {
    LINE_BATCH_NONE,  // no wait: a device keeps its own time, a terminal hands over KiB a read
    LINE_BATCH_PACED, // paced bytes come in at their rate whoever asks: wait a little every time
    LINE_BATCH_SHORT, // a socket or pipe: a short read means a slow sender, so wait after one
};

// A line's speed and format in the host's own terms; the UART model turns its divisor and line
// control into these and back.
enum LineParity : uint8_t {
    LINE_PARITY_NONE,
    LINE_PARITY_ODD,
    LINE_PARITY_EVEN,
    LINE_PARITY_MARK,
    LINE_PARITY_SPACE
};
struct LineFormat {
    uint32_t bps = 9600;
    uint8_t data_bits = 8; // 5-8
    LineParity parity = LINE_PARITY_NONE;
    uint8_t stop_bits = 1;   // 1 or 2
    uint32_t byte_bits = 10; // on the wire: start, data, parity and stop
    uint64_t byte_ns = 0;    // one byte's time on the wire, as the model times it
};

// Modem lines as a device reports them.
constexpr uint8_t LINE_MODEM_CTS = 0x01;
constexpr uint8_t LINE_MODEM_DSR = 0x02;
constexpr uint8_t LINE_MODEM_RI = 0x04;
constexpr uint8_t LINE_MODEM_DCD = 0x08;

// What the line end can do, set when it opens. The UART model asks these, never what kind of
// host line it is.
struct LineCaps {
    bool carries = false;     // there is a host end: written bytes leave, received ones may come
    bool modem_lines = false; // CTS, DSR, RI and DCD come from the device, DTR and RTS reach it
    bool paced = false;       // bytes move at the programmed rate, timed by the model (KSZ_PACE=1)
    // Output the host has taken is not yet on the wire: a serial device's driver still queues it
    // before the shift register, and that queue may be held back (by CTS) for as long as the
    // other end wants. Elsewhere what the host has taken counts as sent.
    bool queues_output = false;
    LineReadBatch read_batch = LINE_BATCH_NONE;
};

struct Line {
    LineKind kind = LINE_NONE;
    int read_fd = -1;
    int write_fd = -1;
    bool tty = false; // termios applies (devices and ptys, and inherited terminals)
    LineCaps caps;
    bool read_done = false; // end of file, hang-up or a read error: nothing more will come
    // A write failed (or stalled for LINE_STALL_NS): output goes nowhere from now on, and input
    // is read only until the host has nothing more, so no byte the peer sent is lost.
    bool write_failed = false;
    bool write_stuck = false; // the host refused pending output since write_stuck_since
    uint64_t write_stuck_since = 0;
    uint64_t wrote_at = 0;    // clock time of the last write the host took
    bool closed = false;      // carrier down (set by the UART once the input is used up)
    uint8_t device_lines = 0; // LINE_MODEM_* as last read from a device
    // Queue depth on the receiving side: most input held ahead of the UART (a paced line holds
    // about two ticks' worth, so the peer feels the programmed rate).
    uint32_t read_limit = LINE_IN_LIMIT;
    // Most output the ring may hold now: the queue budget less what the host still holds.
    uint32_t out_limit = LINE_OUT_LIMIT;
    // The host's queue of our output (TIOCOUTQ, SIOCOUTQ or a pipe's FIONREAD) in the host's own
    // units (a socket counts its buffers, not bytes), and our writes still in it, oldest first, so
    // what leaves is known in bytes; how fast it is seen to drain, in bytes a second.
    uint8_t queue_query = 0;  // which request tells it (0: not yet known, 0xFF: none does)
    uint32_t host_queued = 0; // units, at the last look
    uint32_t host_bytes = 0;  // bytes of ours those units hold
    uint8_t writes_n = 0;
    uint32_t write_bytes[16] = {}, write_units[16] = {};
    uint64_t looked_at = 0;   // clock time of the last look
    uint64_t drain_per_s = 0; // from the programmed rate until seen
    bool rate_seen = false;   // drain_per_s comes from a busy sample, not the programmed rate
    bool fixed_rate = false;  // a serial device drains at its programmed rate
    bool starved = false;     // the last look found a held queue run dry: look again sooner
    bool slow_held = false;   // slow, and found still holding when due (line_out_at_ticks)
    // The transmitter found the ring at the budget since the queue was last seen empty: only
    // then does a queue that runs dry say the budget is short. A message that fits (a restart
    // after a wait, a handshake) may vanish at once into a buffer further on that the wait let
    // empty, which says nothing of the line.
    bool out_held = false;
    // Drain seen since the queue was last empty, over how long, and how much of that time it
    // was seen to hold something.
    uint64_t sample_bytes = 0, sample_ns = 0, sample_busy_ns = 0;
    uint64_t drain_seen_at = 0;   // when the host last took something of a held queue
    LineWindow window;            // what the errors allow beyond the UART
    int child = -1;               // LINE_EXEC: the spawned program
    LineTelnet* telnet = nullptr; // KSZ_TELNET=1 or telnet:HOST:PORT: a telnet connection
    // A terminal's settings as found, for the UART's registers.
    bool found_format = false;
    LineFormat found;
    bool found_dtr = false, found_rts = false; // a device's

    // Received bytes: [in_head, in_tail) as free-running counters.
    uint8_t* in = nullptr;
    uint32_t in_head = 0, in_tail = 0;
    // Bytes to send.
    uint8_t* out = nullptr;
    uint32_t out_head = 0, out_tail = 0;
};

extern Line line_units[LINE_UNITS];

inline uint32_t line_in_count(const Line& l) {
    return l.in_tail - l.in_head;
}
inline uint32_t line_out_count(const Line& l) {
    return l.out_tail - l.out_head;
}
inline uint32_t line_out_free(const Line& l) {
    uint32_t held = line_out_count(l);
    return held < l.out_limit ? l.out_limit - held : 0;
}
inline uint8_t line_in_peek(const Line& l, uint32_t at) {
    return l.in[(l.in_head + at) & (LINE_RING_BYTES - 1)];
}
inline uint8_t line_in_take(Line& l) {
    return l.in[l.in_head++ & (LINE_RING_BYTES - 1)];
}
inline void line_out_put(Line& l, uint8_t b) {
    l.out[l.out_tail++ & (LINE_RING_BYTES - 1)] = b;
}
// k bytes at once, in at most two pieces of the ring.
inline void line_out_put_run(Line& l, const uint8_t* src, uint32_t k) {
    uint32_t at = l.out_tail & (LINE_RING_BYTES - 1);
    uint32_t first = LINE_RING_BYTES - at < k ? LINE_RING_BYTES - at : k;
    __builtin_memcpy(l.out + at, src, first);
    if (first < k) __builtin_memcpy(l.out, src + first, k - first);
    l.out_tail += k;
}

// Opens the line of unit 0-3 from KSZ_COMn (unset: /dev/ttyS0-3). A value that cannot be used
// or a line that cannot be opened: a message naming the port and the value on standard error and
// exit code 3.
void line_open(uint8_t unit);
// Before anything is written: tells the console which descriptors the KSZ_COMn value of unit
// 0-3 names (unit < 0: of every unit), so that no message reaches a line before it is opened.
void line_note_configured(int unit);
// Tests: the unit on the given descriptors (as fd:R,W would), or on nothing (read_fd < 0).
void line_open_fds(uint8_t unit, int read_fd, int write_fd);
// Puts the host side back (terminal settings, descriptor flags), flushes what is queued for a
// bounded time, closes what it opened and reaps a spawned program.
void line_close(uint8_t unit);
// Bytes written straight to the unit's host line, in one try that never waits, when a fault (or
// a signal nobody handles) ends the program: how the peer of a transfer learns that it stopped.
// Up to LINE_FAREWELL_MAX bytes; a count of 0 takes them back.
constexpr size_t LINE_FAREWELL_MAX = 32;
void line_set_fault_farewell(uint8_t unit, const uint8_t* bytes, size_t count);

// Pumps; each returns the number of bytes moved (0 when the host would block or the line is
// closed). They set read_done and write_failed as the host reports; after a failed write the
// first read that finds nothing sets read_done too. Carrier loss is the UART's to declare, once
// read_done is set and the input ring is empty. A read takes at most `most` bytes.
uint32_t line_read(Line& l, uint32_t most = LINE_IN_LIMIT);
uint32_t line_write(Line& l);
// Looks at how much of our output the host still holds and sets out_limit from it. Cheap when
// nothing is outstanding.
void line_out_look(Line& l);
// Drops the output not yet on the wire, in the ring and (on a terminal) in the host's queue, as
// a UART's transmitter clear does.
void line_drop_output(Line& l);
// The program's word that output it had sent was wasted: the peer asked again from a position
// `wasted` bytes back. The window shrinks by what of it was in flight (before the output is
// dropped).
void line_note_wasted(Line& l, uint32_t wasted);
// When the host is expected to have drained enough for the ring to take a batch again, while
// the budget holds output back; 0 otherwise.
uint64_t line_out_due(const Line& l);
// Seen to drain slowly (under about 75 KB/s), and seen still holding when due: its queue is
// looked at once a batch, at a tick.
bool line_out_slow(const Line& l);
bool line_out_at_ticks(const Line& l);

// Host settings as the UART is programmed. The programmed rate is also the drain rate the queue
// budget starts from, and a paced line's input queue depth follows from it.
void line_apply_format(Line& l, const LineFormat& format);
void line_set_modem(Line& l, bool dtr, bool rts);
void line_set_break(Line& l, bool on); // waits for queued output to leave a device first
// Reads a device's modem lines into device_lines; false when nothing changed.
bool line_poll_modem(Line& l);

// Descriptors the idle call should wait on: reads while there is room, writes while bytes wait.
int line_poll_fds(const Line& l, int* fds, short* events, int max);
