// The 16550A model. The receive FIFO is a window on the front of the line's input ring: bytes
// are admitted into it (up to the FIFO depth) only while RTS is raised, so a full ring pushes back
// on the peer instead of losing bytes. The holding register reads empty whenever the line can
// take a byte. Status reads catch up with the host, so polling the line status sees it change.
#include "platform/uart.h"

#include "platform/clock.h"
#include "platform/idle.h"
#include "platform/line.h"
#include "platform/pic.h"
#include "platform/tick.h"

namespace {

// Register bits
constexpr uint8_t IER_RX = 0x01, IER_TX = 0x02, IER_LS = 0x04, IER_MS = 0x08;
constexpr uint8_t LSR_DR = 0x01, LSR_ERRORS = 0x1E, LSR_THRE = 0x20, LSR_TEMT = 0x40;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT2 = 0x08;
constexpr uint8_t LCR_BREAK = 0x40, LCR_DLAB = 0x80;
constexpr uint8_t MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_DCD = 0x80, MSR_DDCD = 0x08;
constexpr uint8_t FCR_ENABLE = 0x01, FCR_CLEAR_RX = 0x02;

constexpr uint32_t FIFO_DEPTH = 16;
constexpr uint8_t trigger_levels[4] = {1, 4, 8, 14};
// Room kept at the end of the output ring, so a byte written while the holding register reads
// full (an XON after a status check) still has a place.
constexpr uint32_t OUT_RESERVE = 64;
// Host reads one status catch-up may make between two idle calls: the handler drains a flood
// in big steps but always comes back to the program.
constexpr uint8_t RX_READS_PER_SERVICE = 8;
// After the host refused output, retry on every 64th status read only.
constexpr uint32_t TX_RETRY_MASK = 63;

struct Unit {
    uint8_t irq;
    bool attached;
    uint8_t ier, lcr, mcr, scr, dll, dlm, fcr;
    uint8_t lsr_errors;
    uint8_t msr_lines; // bits 4-7
    uint8_t msr_delta; // bits 0-3
    uint32_t fifo_n;   // input bytes admitted into the receive FIFO
    uint8_t last_rbr;
    bool thre_pending, thre_last, irq_out;
    bool carrier_seen_lost;
    bool rx_caught_up; // paced: every input byte had been admitted at the last look
    uint8_t rx_reads_left;
    uint32_t tx_spin;
    // Pacing: ns per byte at the programmed rate, when the transmitter is free again, and when
    // the receiver finished its last byte.
    uint64_t byte_ns;
    uint64_t tx_free_at, rx_busy_until;
    uint16_t applied_divisor;
    uint8_t applied_format;
};

constexpr Unit power_on_state(uint8_t unit) {
    Unit u{};
    u.irq = (unit & 1) ? 3 : 4;
    // As a board program leaves a port: 9600 bits per second, 8N1, DTR and RTS up.
    u.dll = 12;
    u.lcr = 0x03;
    u.mcr = MCR_DTR | MCR_RTS;
    u.msr_lines = MSR_CTS | MSR_DSR | MSR_DCD;
    u.thre_last = true;
    u.rx_caught_up = true;
    u.rx_reads_left = RX_READS_PER_SERVICE;
    return u;
}

constinit Unit units[LINE_UNITS] = {power_on_state(0), power_on_state(1), power_on_state(2),
                                    power_on_state(3)};

uint32_t fifo_depth(const Unit& u) {
    return (u.fcr & FCR_ENABLE) ? FIFO_DEPTH : 1;
}

void power_on(Unit& u, uint8_t unit) {
    u = power_on_state(unit);
}

inline uint8_t unit_of(const Unit& u) {
    return static_cast<uint8_t>(&u - units);
}
inline Line& line_of(const Unit& u) {
    return line_units[&u - units];
}

inline void update_irq(Unit& u) {
    bool want = (u.mcr & MCR_OUT2) &&
                (((u.ier & IER_RX) && u.fifo_n) || ((u.ier & IER_TX) && u.thre_pending) ||
                 ((u.ier & IER_LS) && u.lsr_errors) || ((u.ier & IER_MS) && u.msr_delta));
    if (want == u.irq_out) return;
    u.irq_out = want;
    pic_set_level(u.irq, unit_of(u), want);
}

uint16_t divisor_of(const Unit& u) {
    return static_cast<uint16_t>(u.dll | (u.dlm << 8));
}

void set_byte_time(Unit& u) {
    uint32_t divisor = divisor_of(u) ? divisor_of(u) : 1;
    uint32_t bits = 1 + 5 + (u.lcr & 3) + ((u.lcr & 0x08) ? 1 : 0) + ((u.lcr & 0x04) ? 2 : 1);
    // bits / (115200 / divisor) seconds
    u.byte_ns = static_cast<uint64_t>(bits) * divisor * 1000000000ull / 115200;
    // A paced line reads ahead of the receiver by about two ticks only, so the peer feels the
    // programmed rate.
    Line& l = line_of(u);
    l.read_limit = l.paced ? static_cast<uint32_t>(2 * TICK_NS / u.byte_ns) + 64 : LINE_RING_BYTES;
}

// The host settings follow the divisor and format once the divisor latch is closed.
void apply_format(Unit& u) {
    if (u.lcr & LCR_DLAB) return;
    uint8_t format = u.lcr & 0x3F;
    if (divisor_of(u) == u.applied_divisor && format == u.applied_format) return;
    u.applied_divisor = divisor_of(u);
    u.applied_format = format;
    set_byte_time(u);
    line_apply_format(line_of(u), u.applied_divisor, format);
}

// The transmitter may run this far ahead of the clock on a paced line: its FIFO, plus one tick,
// since the idle call wakes at least once a tick to let the next bytes go.
uint64_t paced_window(const Unit& u) {
    return u.byte_ns * FIFO_DEPTH + TICK_NS;
}

void carrier_lost(Unit& u) {
    Line& l = line_of(u);
    l.closed = true;
    l.out_head = l.out_tail;
    if (u.carrier_seen_lost) return;
    u.carrier_seen_lost = true;
    if (u.msr_lines & MSR_DCD) {
        u.msr_lines &= static_cast<uint8_t>(~MSR_DCD);
        u.msr_delta |= MSR_DDCD;
    }
}

// Admits input bytes into the receive FIFO while RTS is up (on a paced line, only the bytes
// whose time has come).
void admit(Unit& u) {
    Line& l = line_of(u);
    uint32_t avail = line_in_count(l);
    if (u.fifo_n >= avail) return;
    if (!(u.mcr & MCR_RTS)) return;
    uint32_t want = avail < fifo_depth(u) ? avail : fifo_depth(u);
    if (want <= u.fifo_n) return;
    if (l.paced) {
        uint64_t now = clock_now_ns();
        // A receiver that had taken everything was idle: the new bytes start arriving now.
        if (u.rx_caught_up && u.rx_busy_until < now) u.rx_busy_until = now;
        uint32_t n = u.fifo_n;
        while (n < want && u.rx_busy_until + u.byte_ns <= now) {
            u.rx_busy_until += u.byte_ns;
            ++n;
        }
        u.fifo_n = n;
        u.rx_caught_up = n == avail;
        return;
    }
    u.fifo_n = want;
}

// After the input ran dry: the peer's end of file becomes carrier loss.
inline void check_input_end(Unit& u) {
    Line& l = line_of(u);
    if (l.read_done && line_in_count(l) == 0 && l.kind != LINE_NONE) carrier_lost(u);
}

void rx_catch_up(Unit& u) {
    Line& l = line_of(u);
    admit(u);
    if (u.fifo_n == 0 && line_in_count(l) == 0 && (u.mcr & MCR_RTS) && u.rx_reads_left > 0 &&
        !l.read_done && !l.closed && l.kind != LINE_NONE) {
        --u.rx_reads_left;
        if (line_read(l) > 0) admit(u);
        check_input_end(u);
    }
}

// Transmitter status bits; notes a holding register that became empty as an interrupt cause.
inline uint8_t tx_status(Unit& u) {
    Line& l = line_of(u);
    bool room = true;
    bool idle = true;
    if (!l.closed && l.kind != LINE_NONE) {
        if (line_out_free(l) <= OUT_RESERVE) {
            if ((u.tx_spin++ & TX_RETRY_MASK) == 0 && line_write(l) > 0) u.tx_spin = 0;
            if (l.closed) carrier_lost(u);
            room = l.closed || line_out_free(l) > OUT_RESERVE;
        }
        // A device's shift register is empty once the host has every byte; elsewhere bytes
        // handed to the host are on the wire.
        if (l.kind == LINE_DEVICE && line_out_count(l) != 0 && !l.closed) {
            if ((u.tx_spin++ & TX_RETRY_MASK) == 0 && line_write(l) > 0) u.tx_spin = 0;
            idle = line_out_count(l) == 0;
        }
    }
    if (l.paced) {
        uint64_t now = clock_now_ns();
        if (u.tx_free_at >= now + paced_window(u)) room = false;
        if (u.tx_free_at > now) idle = false;
    }
    if (room && !u.thre_last) u.thre_pending = true;
    u.thre_last = room;
    return static_cast<uint8_t>((room ? LSR_THRE : 0) | (room && idle ? LSR_TEMT : 0));
}

uint8_t read_lsr(Unit& u) {
    if (u.fifo_n == 0) rx_catch_up(u);
    uint8_t v = static_cast<uint8_t>(u.lsr_errors | (u.fifo_n ? LSR_DR : 0) | tx_status(u));
    u.lsr_errors = 0;
    update_irq(u);
    return v;
}

uint8_t read_rbr(Unit& u) {
    if (u.fifo_n == 0) return u.last_rbr;
    Line& l = line_of(u);
    u.last_rbr = line_in_take(l);
    if (--u.fifo_n == 0) {
        admit(u);
        if (u.fifo_n == 0) {
            check_input_end(u);
            update_irq(u);
        }
    }
    return u.last_rbr;
}

uint8_t read_iir(Unit& u) {
    if (u.fifo_n == 0) admit(u);
    uint8_t v;
    if ((u.ier & IER_LS) && u.lsr_errors) {
        v = 0x06;
    } else if ((u.ier & IER_RX) && u.fifo_n) {
        v = ((u.fcr & FCR_ENABLE) && u.fifo_n < trigger_levels[u.fcr >> 6]) ? 0x0C : 0x04;
    } else if ((u.ier & IER_TX) && u.thre_pending) {
        v = 0x02;
        u.thre_pending = false;
    } else if ((u.ier & IER_MS) && u.msr_delta) {
        v = 0x00;
    } else {
        v = 0x01;
    }
    if (u.fcr & FCR_ENABLE) v |= 0xC0;
    update_irq(u);
    return v;
}

uint8_t read_msr(Unit& u) {
    uint8_t v = static_cast<uint8_t>(u.msr_lines | u.msr_delta);
    if (u.msr_delta) {
        u.msr_delta = 0;
        update_irq(u);
    }
    return v;
}

void write_thr(Unit& u, uint8_t v) {
    Line& l = line_of(u);
    if (u.thre_pending) {
        u.thre_pending = false;
        update_irq(u);
    }
    if (u.lcr & LCR_BREAK) return; // the line is held in break: the byte goes nowhere
    if (!l.closed && l.kind != LINE_NONE) {
        if (line_out_free(l) != 0) line_out_put(l, v);
        if (line_out_free(l) <= OUT_RESERVE) u.thre_last = false;
    }
    if (l.paced) {
        uint64_t now = clock_now_ns();
        u.tx_free_at = (u.tx_free_at > now ? u.tx_free_at : now) + u.byte_ns;
        if (u.tx_free_at >= now + paced_window(u)) u.thre_last = false;
    }
}

void write_ier(Unit& u, uint8_t v) {
    u.ier = v & 0x0F;
    // Enabling the transmitter interrupt while the holding register is empty raises one.
    if ((u.ier & IER_TX) && (tx_status(u) & LSR_THRE)) u.thre_pending = true;
    update_irq(u);
}

void write_fcr(Unit& u, uint8_t v) {
    Line& l = line_of(u);
    bool was_on = u.fcr & FCR_ENABLE;
    u.fcr = v;
    // Switching the FIFO on or off empties it, as does the clear bit.
    if (was_on != bool(v & FCR_ENABLE) || (v & FCR_CLEAR_RX)) {
        l.in_head += u.fifo_n;
        u.fifo_n = 0;
    }
    if (u.fifo_n > fifo_depth(u)) u.fifo_n = fifo_depth(u);
    admit(u);
    update_irq(u);
}

void write_lcr(Unit& u, uint8_t v) {
    uint8_t was = u.lcr;
    u.lcr = v;
    if ((was ^ v) & LCR_BREAK) line_set_break(line_of(u), v & LCR_BREAK);
    apply_format(u);
}

void write_mcr(Unit& u, uint8_t v) {
    v &= 0x1F;
    uint8_t was = u.mcr;
    if (v == was) return;
    u.mcr = v;
    if ((was ^ v) & (MCR_DTR | MCR_RTS)) line_set_modem(line_of(u), v & MCR_DTR, v & MCR_RTS);
    if ((v & MCR_RTS) && !(was & MCR_RTS)) {
        // The peer may send again from now on.
        uint64_t now = line_of(u).paced ? clock_now_ns() : 0;
        if (u.rx_busy_until < now) u.rx_busy_until = now;
        admit(u);
    }
    update_irq(u);
}

void sync_device_lines(Unit& u) {
    Line& l = line_of(u);
    uint8_t now = l.device_msr;
    if (u.carrier_seen_lost) now &= static_cast<uint8_t>(~MSR_DCD);
    uint8_t changed = static_cast<uint8_t>(now ^ u.msr_lines);
    if (!changed) return;
    if (changed & MSR_CTS) u.msr_delta |= 0x01;
    if (changed & MSR_DSR) u.msr_delta |= 0x02;
    if ((changed & 0x40) && !(now & 0x40)) u.msr_delta |= 0x04; // ring indicator trailing edge
    if (changed & MSR_DCD) u.msr_delta |= MSR_DDCD;
    u.msr_lines = now;
}

// The idle call's service: move bytes between the host and the model without blocking.
bool service(void* ctx) {
    Unit& u = *static_cast<Unit*>(ctx);
    Line& l = line_of(u);
    bool moved = false;
    u.rx_reads_left = RX_READS_PER_SERVICE;
    bool was_closed = l.closed, was_done = l.read_done;
    if (!l.closed && l.kind != LINE_NONE) {
        if (line_out_count(l) != 0 && line_write(l) > 0) {
            moved = true;
            u.tx_spin = 0;
        }
        if (!l.read_done && line_read(l) > 0) moved = true;
        if (l.modem_lines && line_poll_modem(l)) {
            sync_device_lines(u);
            moved = true;
        }
    }
    if (l.closed && !was_closed) carrier_lost(u);
    if (l.read_done != was_done) moved = true;
    uint32_t fifo_before = u.fifo_n;
    admit(u);
    if (u.fifo_n == 0) check_input_end(u);
    if (l.closed != was_closed || u.fifo_n != fifo_before) moved = true;
    bool pending_before = u.thre_pending;
    tx_status(u);
    if (u.thre_pending != pending_before) moved = true;
    update_irq(u);
    return moved;
}

int poll_fds(void* ctx, int* fds, short* events, int max) {
    const Unit& u = *static_cast<const Unit*>(ctx);
    return line_poll_fds(line_of(u), fds, events, max);
}

void attach_registered(Unit& u) {
    Line& l = line_of(u);
    if (l.found_format) {
        u.dll = static_cast<uint8_t>(l.found_divisor);
        u.dlm = static_cast<uint8_t>(l.found_divisor >> 8);
        u.lcr = l.found_lcr;
    }
    if (l.modem_lines) {
        u.mcr = static_cast<uint8_t>((u.mcr & ~(MCR_DTR | MCR_RTS)) | l.found_mcr);
        sync_device_lines(u);
        u.msr_delta = 0;
    }
    // The host side already runs at what the registers say.
    u.applied_divisor = divisor_of(u);
    u.applied_format = u.lcr & 0x3F;
    set_byte_time(u);
    line_apply_format(l, u.applied_divisor, u.applied_format);
    line_set_modem(l, u.mcr & MCR_DTR, u.mcr & MCR_RTS);
    idle_register(IdleDevice{service, poll_fds, &u});
}

void attach(Unit& u, uint8_t unit) {
    u.attached = true; // first, so an exit from a failed open does not try again
    line_open(unit);
    attach_registered(u);
}

inline Unit& unit_ready(uint8_t unit) {
    Unit& u = units[unit & 3];
    if (!u.attached) attach(u, unit & 3);
    return u;
}

} // namespace

uint8_t uart_io_read(uint8_t unit, uint8_t reg) {
    Unit& u = unit_ready(unit);
    switch (reg & 7) {
    case 0:
        return (u.lcr & LCR_DLAB) ? u.dll : read_rbr(u);
    case 1:
        return (u.lcr & LCR_DLAB) ? u.dlm : u.ier;
    case 2:
        return read_iir(u);
    case 3:
        return u.lcr;
    case 4:
        return u.mcr;
    case 5:
        return read_lsr(u);
    case 6:
        return read_msr(u);
    default:
        return u.scr;
    }
}

void uart_io_write(uint8_t unit, uint8_t reg, uint8_t value) {
    Unit& u = unit_ready(unit);
    switch (reg & 7) {
    case 0:
        if (u.lcr & LCR_DLAB)
            u.dll = value;
        else
            write_thr(u, value);
        return;
    case 1:
        if (u.lcr & LCR_DLAB)
            u.dlm = value;
        else
            write_ier(u, value);
        return;
    case 2:
        write_fcr(u, value);
        return;
    case 3:
        write_lcr(u, value);
        return;
    case 4:
        write_mcr(u, value);
        return;
    case 5:
    case 6:
        return; // factory test registers
    default:
        u.scr = value;
        return;
    }
}

uint8_t uart_fcr(uint8_t unit) {
    return units[unit & 3].fcr;
}

void uart_reset() {
    for (uint8_t i = 0; i < LINE_UNITS; ++i) {
        Unit& u = units[i];
        if (u.attached) {
            idle_unregister(&u);
            line_close(i);
        }
        if (u.irq_out) pic_set_level(u.irq, i, false);
        power_on(u, i);
    }
}

void uart_attach_fds(uint8_t unit, int read_fd, int write_fd) {
    Unit& u = units[unit & 3];
    if (u.attached) {
        idle_unregister(&u);
        line_close(unit & 3);
    }
    u.attached = true;
    line_open_fds(unit & 3, read_fd, write_fd);
    attach_registered(u);
}
