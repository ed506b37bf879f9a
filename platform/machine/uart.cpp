// The 16550A model. The receive FIFO is a window on the front of the line's input ring: bytes
// are admitted into it (up to the FIFO depth) only while RTS is raised, so a full ring pushes back
// on the peer instead of losing bytes. The holding register reads empty whenever the line can
// take a byte. Status reads catch up with the host, so polling the line status sees it change.
// When the host is read, written and watched, and the time a paced line's bytes take, is the
// line's pump (platform/host/line_pump.h); the model asks it what the line has and can take.
//
// Every byte crosses these registers several times, so the common cases (an unpaced line with
// room, bytes waiting or the host known to be dry) are decided by a flag or two; everything else
// goes the long way.
#include "platform/machine/uart.h"

#include "platform/machine/uart_quick.h"
#include "platform/machine/uart_regs.h"

#include "platform/host/line.h"
#include "platform/host/line_pump.h"
#include "platform/machine/idle.h"
#include "platform/machine/pic.h"

namespace {

constexpr uint32_t OUT_RESERVE = LINE_PUMP_RESERVE;

using Unit = UartUnit;

constexpr Unit power_on_state(uint8_t unit) {
    Unit u{};
    u.line = &line_units[unit];
    u.pump = &line_pumps[unit];
    u.number = unit;
    u.irq = UART_COM_PORTS[unit].irq;
    // As a board program leaves a port: 9600 bits per second, 8N1, DTR and RTS up.
    u.dll = 12;
    u.lcr = UART_LCR_WLEN8;
    u.mcr = UART_MCR_DTR | UART_MCR_RTS;
    u.msr_lines = UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD;
    u.thre_last = true;
    return u;
}

} // namespace

constinit UartUnit uart_units[LINE_UNITS] = {power_on_state(0), power_on_state(1),
                                             power_on_state(2), power_on_state(3)};

namespace {

Unit (&units)[LINE_UNITS] = uart_units;

inline uint32_t fifo_depth(const Unit& u) {
    return (u.fcr & UART_FCR_ENABLE_FIFO) ? UART_FIFO_DEPTH : 1;
}

inline void update_irq(Unit& u) {
    bool want =
        (u.mcr & UART_MCR_OUT2) &&
        (((u.ier & UART_IER_RDI) && u.fifo_n) || ((u.ier & UART_IER_THRI) && u.thre_pending) ||
         ((u.ier & UART_IER_RLSI) && u.lsr_errors) || ((u.ier & UART_IER_MSI) && u.msr_delta));
    if (want == u.irq_out) return;
    u.irq_out = want;
    pic_set_level(u.irq, u.number, want);
}

uint16_t divisor_of(const Unit& u) {
    return static_cast<uint16_t>(u.dll | (u.dlm << 8));
}

// The host line follows the divisor and format in effect; the model times bytes by them.
void program_line(Unit& u) {
    line_pump_format(*u.pump, uart_line_format(u.applied_divisor, u.applied_format));
}

// What the inline register paths may do until the next access that takes the long way. Every
// one of those ends here, as does the idle call's service: nothing else changes the state.
void refresh_quick(Unit& u) {
    const Line& l = *u.line;
    u.rbr_quick = u.attached && !(u.lcr & UART_LCR_DLAB);
    u.msr_quick = u.attached && u.msr_delta == 0;
    bool status = u.attached && u.tx_quick && u.lsr_errors == 0;
    u.lsr_quick_data =
        status ? static_cast<uint8_t>(UART_LSR_DR | UART_LSR_THRE | UART_LSR_TEMT) : 0;
    u.lsr_quick_idle = status && u.pump->rx_dry && line_in_count(l) == 0
                           ? static_cast<uint8_t>(UART_LSR_THRE | UART_LSR_TEMT)
                           : 0;
    // A pending transmitter-empty cause is taken down by the inline path itself.
    bool thr = u.rbr_quick && !(u.lcr & UART_LCR_SBC) && u.tx_quick;
    uint32_t free = line_out_free(l);
    u.tx_room = thr && free > OUT_RESERVE ? free - OUT_RESERVE - 1 : 0;
    u.tx_paced_run = u.rbr_quick && !(u.lcr & UART_LCR_SBC) && l.caps.paced &&
                     !l.caps.queues_output && line_pump_live(l) && u.lsr_errors == 0;
}

// The host settings follow the divisor and format once the divisor latch is closed.
void apply_format(Unit& u) {
    if (u.lcr & UART_LCR_DLAB) return;
    uint8_t format = u.lcr & UART_LCR_FORMAT;
    if (divisor_of(u) == u.applied_divisor && format == u.applied_format) return;
    u.applied_divisor = divisor_of(u);
    u.applied_format = format;
    program_line(u);
}

[[gnu::noinline]] void carrier_lost(Unit& u) {
    line_pump_hang_up(*u.pump);
    u.tx_quick = false;
    if (u.carrier_seen_lost) return;
    u.carrier_seen_lost = true;
    if (u.msr_lines & UART_MSR_DCD) {
        u.msr_lines &= static_cast<uint8_t>(~UART_MSR_DCD);
        u.msr_delta |= UART_MSR_DDCD;
    }
}

// Admits input bytes into the receive FIFO while RTS is up (on a paced line, only the bytes
// whose time has come).
inline void admit(Unit& u) {
    Line& l = *u.line;
    uint32_t avail = line_in_count(l);
    if (u.fifo_n >= avail || !(u.mcr & UART_MCR_RTS)) return;
    uint32_t want = avail < fifo_depth(u) ? avail : fifo_depth(u);
    if (want <= u.fifo_n) return;
    u.fifo_n = l.caps.paced ? line_pump_paced_arrived(*u.pump, u.fifo_n, want) : want;
}

// After the input ran dry: the peer's end of file becomes carrier loss.
inline void check_input_end(Unit& u) {
    if (line_pump_input_ended(*u.line)) carrier_lost(u);
}

// The receive FIFO is empty: take what the input ring holds, or ask the host for more (within
// what it gives between two idle calls), so a program that is busy between idle calls still
// receives.
[[gnu::noinline]] void rx_catch_up(Unit& u) {
    admit(u);
    if (u.fifo_n == 0 && line_in_count(*u.line) == 0 && !u.pump->rx_dry && (u.mcr & UART_MCR_RTS)) {
        if (line_pump_fetch(*u.pump)) admit(u);
        check_input_end(u);
    }
    update_irq(u);
}

// Whether the quick transmitter path holds now.
inline bool tx_can_be_quick(const Unit& u) {
    return line_pump_takes_quick(*u.line);
}

// Transmitter status the long way; notes a holding register that became empty as an interrupt
// cause.
[[gnu::noinline]] uint8_t tx_status(Unit& u) {
    LinePumpTx tx = line_pump_tx(*u.pump, u.thre_last, u.mcr & UART_MCR_RTS);
    if (tx.input) { // what came while the host took output
        admit(u);
        update_irq(u);
    }
    if (tx.room && !u.thre_last) {
        u.thre_pending = true;
        update_irq(u);
    }
    u.thre_last = tx.room;
    u.tx_quick = tx_can_be_quick(u);
    return static_cast<uint8_t>((tx.room ? UART_LSR_THRE : 0) |
                                (tx.room && tx.idle ? UART_LSR_TEMT : 0));
}

// The status read in front of a paced send run, and its bytes, at one clock reading.
uint32_t paced_send_run(Unit& u, const uint8_t* src, uint32_t max) {
    if (u.fifo_n == 0 && (!u.pump->rx_dry || line_in_count(*u.line) != 0)) rx_catch_up(u);
    bool room = false;
    uint32_t k = line_pump_paced_run(*u.pump, src, max, u.thre_last, &room);
    if (k == 0) return 0;
    if (u.thre_pending) {
        u.thre_pending = false;
        update_irq(u);
    }
    u.thre_last = room;
    return k;
}

[[gnu::noinline]] uint8_t read_lsr(Unit& u) {
    if (u.fifo_n == 0 && (!u.pump->rx_dry || line_in_count(*u.line) != 0)) rx_catch_up(u);
    uint8_t v = u.tx_quick ? static_cast<uint8_t>(UART_LSR_THRE | UART_LSR_TEMT) : tx_status(u);
    if (u.fifo_n) v |= UART_LSR_DR;
    if (u.lsr_errors) {
        v |= u.lsr_errors;
        u.lsr_errors = 0;
        update_irq(u);
    }
    return v;
}

[[gnu::noinline]] uint8_t read_rbr(Unit& u) {
    if (u.fifo_n == 0) return u.last_rbr;
    u.last_rbr = line_in_take(*u.line);
    if (--u.fifo_n == 0) {
        admit(u);
        if (u.fifo_n == 0) {
            check_input_end(u);
            update_irq(u);
        }
    }
    return u.last_rbr;
}

[[gnu::noinline]] uint8_t read_iir(Unit& u) {
    if (u.fifo_n == 0) admit(u);
    uint8_t v;
    if ((u.ier & UART_IER_RLSI) && u.lsr_errors) {
        v = UART_IIR_RLSI;
    } else if ((u.ier & UART_IER_RDI) && u.fifo_n) {
        bool below = (u.fcr & UART_FCR_ENABLE_FIFO) &&
                     u.fifo_n < UART_FCR_TRIGGER_LEVELS[(u.fcr & UART_FCR_TRIGGER_MASK) >> 6];
        v = below ? UART_IIR_TIMEOUT : UART_IIR_RDI;
    } else if ((u.ier & UART_IER_THRI) && u.thre_pending) {
        v = UART_IIR_THRI;
        u.thre_pending = false;
    } else if ((u.ier & UART_IER_MSI) && u.msr_delta) {
        v = UART_IIR_MSI;
    } else {
        v = UART_IIR_NO_INT;
    }
    if (u.fcr & UART_FCR_ENABLE_FIFO) v |= UART_IIR_FIFO_ON;
    update_irq(u);
    return v;
}

[[gnu::noinline]] uint8_t read_msr(Unit& u) {
    uint8_t v = static_cast<uint8_t>(u.msr_lines | u.msr_delta);
    if (u.msr_delta) {
        u.msr_delta = 0;
        update_irq(u);
    }
    return v;
}

[[gnu::noinline]] void write_thr_slow(Unit& u, uint8_t v) {
    if (u.lcr & UART_LCR_SBC) return; // the line is held in break: the byte goes nowhere
    if (!line_pump_put(*u.pump, v)) u.thre_last = false;
    u.tx_quick = tx_can_be_quick(u);
}

[[gnu::noinline]] void write_thr(Unit& u, uint8_t v) {
    if (u.thre_pending) {
        u.thre_pending = false;
        update_irq(u);
    }
    if (u.tx_quick && !(u.lcr & UART_LCR_SBC)) {
        line_out_put(*u.line, v);
        if (line_pump_filled(*u.line)) {
            u.tx_quick = false;
            u.thre_last = false;
        }
        return;
    }
    write_thr_slow(u, v);
}

[[gnu::noinline]] void write_ier(Unit& u, uint8_t v) {
    u.ier = v & UART_IER_ALL;
    // Enabling the transmitter interrupt while the holding register is empty raises one.
    uint8_t status = u.tx_quick ? UART_LSR_THRE : tx_status(u);
    if ((u.ier & UART_IER_THRI) && (status & UART_LSR_THRE)) u.thre_pending = true;
    update_irq(u);
}

[[gnu::noinline]] void write_fcr(Unit& u, uint8_t v) {
    Line& l = *u.line;
    bool was_on = u.fcr & UART_FCR_ENABLE_FIFO;
    u.fcr = v;
    // Switching the FIFO on or off empties it, as does the clear bit.
    if (was_on != bool(v & UART_FCR_ENABLE_FIFO) || (v & UART_FCR_CLEAR_RCVR)) {
        l.in_head += u.fifo_n;
        u.fifo_n = 0;
    }
    if (u.fifo_n > fifo_depth(u)) u.fifo_n = fifo_depth(u);
    // The transmitter's clear drops what has not gone out: the bytes the model holds for the
    // line, and what the host still queues where it can be taken back.
    if (v & UART_FCR_CLEAR_XMIT) {
        line_pump_drop_output(*u.pump);
        u.thre_last = true;
        u.tx_quick = tx_can_be_quick(u);
    }
    admit(u);
    update_irq(u);
}

[[gnu::noinline]] void write_lcr(Unit& u, uint8_t v) {
    uint8_t was = u.lcr;
    u.lcr = v;
    if ((was ^ v) & UART_LCR_SBC) line_set_break(*u.line, v & UART_LCR_SBC);
    apply_format(u);
}

[[gnu::noinline]] void write_mcr(Unit& u, uint8_t v) {
    uint8_t was = u.mcr;
    u.mcr = v;
    if ((was ^ v) & (UART_MCR_DTR | UART_MCR_RTS))
        line_set_modem(*u.line, v & UART_MCR_DTR, v & UART_MCR_RTS);
    if ((v & UART_MCR_RTS) && !(was & UART_MCR_RTS)) {
        line_pump_receiver_open(*u.pump);
        admit(u);
    }
    update_irq(u);
}

void sync_device_lines(Unit& u) {
    Line& l = *u.line;
    uint8_t d = l.device_lines;
    uint8_t now = static_cast<uint8_t>(
        ((d & LINE_MODEM_CTS) ? UART_MSR_CTS : 0) | ((d & LINE_MODEM_DSR) ? UART_MSR_DSR : 0) |
        ((d & LINE_MODEM_RI) ? UART_MSR_RI : 0) | ((d & LINE_MODEM_DCD) ? UART_MSR_DCD : 0));
    if (u.carrier_seen_lost) now &= static_cast<uint8_t>(~UART_MSR_DCD);
    uint8_t changed = static_cast<uint8_t>(now ^ u.msr_lines);
    if (!changed) return;
    if (changed & UART_MSR_CTS) u.msr_delta |= UART_MSR_DCTS;
    if (changed & UART_MSR_DSR) u.msr_delta |= UART_MSR_DDSR;
    if ((changed & UART_MSR_RI) && !(now & UART_MSR_RI)) u.msr_delta |= UART_MSR_TERI;
    if (changed & UART_MSR_DCD) u.msr_delta |= UART_MSR_DDCD;
    u.msr_lines = now;
}

// The idle call's service: the host side moves bytes, then the model catches up with it.
bool service(void* ctx) {
    Unit& u = *static_cast<Unit*>(ctx);
    Line& l = *u.line;
    bool was_closed = l.closed, was_done = l.read_done;
    LinePumpService pumped = line_pump_service(*u.pump);
    bool moved = pumped.moved;
    if (pumped.modem) sync_device_lines(u);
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
    refresh_quick(u);
    return moved;
}

// Input the line holds that the receive FIFO may take and has not yet.
inline uint32_t waiting_input(const Unit& u) {
    return (u.mcr & UART_MCR_RTS) ? line_in_count(*u.line) - u.fifo_n : 0;
}

int poll_fds(void* ctx, int* fds, short* events, int max) {
    Unit& u = *static_cast<Unit*>(ctx);
    return line_pump_poll_fds(*u.pump, waiting_input(u), fds, events, max);
}

void polled(void* ctx, const int* fds, const short* revents, int n) {
    line_pump_polled(*static_cast<Unit*>(ctx)->pump, fds, revents, n);
}

uint64_t wake_at(void* ctx) {
    const Unit& u = *static_cast<const Unit*>(ctx);
    return line_pump_wake_at(*u.pump, waiting_input(u));
}

void attach_registered(Unit& u) {
    Line& l = *u.line;
    line_pump_start(*u.pump, UART_FIFO_DEPTH);
    if (l.found_format) {
        uint16_t divisor = uart_divisor_for(l.found);
        u.dll = static_cast<uint8_t>(divisor);
        u.dlm = static_cast<uint8_t>(divisor >> 8);
        u.lcr = uart_lcr_for(l.found);
    }
    if (l.caps.modem_lines) {
        uint8_t found = static_cast<uint8_t>((l.found_dtr ? UART_MCR_DTR : 0) |
                                             (l.found_rts ? UART_MCR_RTS : 0));
        u.mcr = static_cast<uint8_t>((u.mcr & ~(UART_MCR_DTR | UART_MCR_RTS)) | found);
        sync_device_lines(u);
        u.msr_delta = 0;
    }
    // The host side already runs at what the registers say.
    u.applied_divisor = divisor_of(u);
    u.applied_format = u.lcr & UART_LCR_FORMAT;
    program_line(u);
    line_set_modem(l, u.mcr & UART_MCR_DTR, u.mcr & UART_MCR_RTS);
    u.tx_quick = tx_can_be_quick(u);
    refresh_quick(u);
    idle_register(IdleDevice{service, poll_fds, &u, wake_at, polled});
}

[[gnu::noinline, gnu::cold]] void attach(Unit& u) {
    u.attached = true; // first, so an exit from a failed open does not try again
    line_open(u.number);
    attach_registered(u);
}

// The first access opens the line, then is made as any other (a tail call, so the common entry
// needs no frame).
[[gnu::noinline, gnu::cold]] uint8_t read_attaching(Unit& u, uint8_t reg) {
    attach(u);
    return uart_io_read(u.number, reg);
}

[[gnu::noinline, gnu::cold]] void write_attaching(Unit& u, uint8_t reg, uint8_t value) {
    attach(u);
    uart_io_write(u.number, reg, value);
}

void detach(Unit& u) {
    if (u.attached) {
        idle_unregister(&u);
        line_close(u.number);
    }
    if (u.irq_out) pic_set_level(u.irq, u.number, false);
    u = power_on_state(u.number);
}

} // namespace

// The long way of every register; the common cases are taken inline (uart_quick.h).
uint8_t uart_io_read(uint8_t unit, uint8_t reg) {
    Unit& u = units[unit & 3];
    if (__builtin_expect(!u.attached, 0)) return read_attaching(u, reg);
    uint8_t v;
    switch (reg & (UART_REGISTERS - 1)) {
    case UART_RX:
        v = (u.lcr & UART_LCR_DLAB) ? u.dll : read_rbr(u);
        break;
    case UART_IER:
        v = (u.lcr & UART_LCR_DLAB) ? u.dlm : u.ier;
        break;
    case UART_IIR:
        v = read_iir(u);
        break;
    case UART_LCR:
        v = u.lcr;
        break;
    case UART_MCR:
        v = u.mcr;
        break;
    case UART_LSR:
        v = read_lsr(u);
        break;
    case UART_MSR:
        v = read_msr(u);
        break;
    default:
        v = u.scr;
        break;
    }
    refresh_quick(u);
    return v;
}

void uart_io_write(uint8_t unit, uint8_t reg, uint8_t value) {
    Unit& u = units[unit & 3];
    if (__builtin_expect(!u.attached, 0)) return write_attaching(u, reg, value);
    switch (reg & (UART_REGISTERS - 1)) {
    case UART_TX:
        if (u.lcr & UART_LCR_DLAB)
            u.dll = value;
        else
            write_thr(u, value);
        break;
    case UART_IER:
        if (u.lcr & UART_LCR_DLAB)
            u.dlm = value;
        else
            write_ier(u, value);
        break;
    case UART_FCR:
        write_fcr(u, value);
        break;
    case UART_LCR:
        write_lcr(u, value);
        break;
    case UART_MCR:
        value &= UART_MCR_WRITABLE;
        if (value != u.mcr) write_mcr(u, value);
        break;
    case UART_LSR:
    case UART_MSR:
        break; // factory test registers
    default:
        u.scr = value;
        break;
    }
    refresh_quick(u);
}

uint32_t uart_paced_send_run(UartUnit& u, const uint8_t* src, uint32_t max) {
    uint32_t k = paced_send_run(u, src, max);
    refresh_quick(u);
    return k;
}

void uart_thre_rearmed(UartUnit& u) {
    // What write_ier makes of it when only the pending cause changes.
    u.thre_pending = true;
    update_irq(u);
}

void uart_thre_taken(UartUnit& u) {
    u.thre_pending = false;
    update_irq(u);
}

uint8_t uart_fcr(uint8_t unit) {
    return units[unit & 3].fcr;
}

void uart_reset() {
    for (Unit& u : units)
        detach(u);
}

void uart_attach_fds(uint8_t unit, int read_fd, int write_fd) {
    Unit& u = units[unit & 3];
    detach(u);
    u.attached = true;
    line_open_fds(u.number, read_fd, write_fd);
    attach_registered(u);
}

LineFormat uart_line_format(uint16_t divisor, uint8_t lcr) {
    LineFormat f;
    f.bps = UART_CLOCK_BPS / (divisor ? divisor : 1);
    f.data_bits = static_cast<uint8_t>(5 + (lcr & UART_LCR_WLEN_MASK));
    f.stop_bits = (lcr & UART_LCR_STOP) ? 2 : 1;
    // Odd, even, mark, space: the even and stick bits count them off.
    f.parity = (lcr & UART_LCR_PARITY) ? static_cast<LineParity>(LINE_PARITY_ODD + ((lcr >> 4) & 3))
                                       : LINE_PARITY_NONE;
    f.byte_bits = uart_bits_per_byte(lcr);
    // byte_bits / (UART_CLOCK_BPS / divisor) seconds
    f.byte_ns = static_cast<uint64_t>(f.byte_bits) * (divisor ? divisor : 1) * 1000000000ull /
                UART_CLOCK_BPS;
    return f;
}

uint16_t uart_divisor_for(const LineFormat& f) {
    return static_cast<uint16_t>(UART_CLOCK_BPS / (f.bps ? f.bps : 1));
}

uint8_t uart_lcr_for(const LineFormat& f) {
    uint8_t lcr = static_cast<uint8_t>((f.data_bits - 5) & UART_LCR_WLEN_MASK);
    if (f.stop_bits == 2) lcr |= UART_LCR_STOP;
    if (f.parity != LINE_PARITY_NONE)
        lcr |= static_cast<uint8_t>(UART_LCR_PARITY | ((f.parity - LINE_PARITY_ODD) & 3) << 4);
    return lcr;
}
