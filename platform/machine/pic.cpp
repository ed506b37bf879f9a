// The 8259 in the PC's fully nested mode: a level is deliverable when it requests, is unmasked
// and is above every level in service.
#include "platform/machine/pic.h"

#include "platform/machine/attention.h"

namespace {

struct Pic {
    uint8_t latch = 0;       // edge requests waiting for their acknowledgement
    uint8_t lines = 0;       // level inputs that are high (bit n: some source on IRQ n)
    uint8_t sources[8] = {}; // per line, which sources hold it high
    uint8_t isr = 0;
    uint8_t imr = 0xFC;
    bool read_isr = false; // OCW3: port 20h reads ISR instead of IRR
};

constinit Pic pic;

uint8_t requests() {
    return static_cast<uint8_t>(pic.latch | pic.lines);
}

// Keeps the delivery points' flag in step: a plain store, as only this thread writes it.
inline void update_attention() {
    platform_pic_attention = (requests() & ~pic.imr & 0xFF) != 0;
}

void end_of_interrupt_highest() {
    if (pic.isr != 0) pic.isr = static_cast<uint8_t>(pic.isr & (pic.isr - 1));
}

} // namespace

void pic_pulse(uint8_t irq) {
    pic.latch = static_cast<uint8_t>(pic.latch | (1u << (irq & 7)));
    update_attention();
}

void pic_set_level(uint8_t irq, uint8_t source_bit, bool high) {
    uint8_t& s = pic.sources[irq & 7];
    uint8_t bit = static_cast<uint8_t>(1u << (source_bit & 7));
    uint8_t was = s;
    s = high ? static_cast<uint8_t>(s | bit) : static_cast<uint8_t>(s & ~bit);
    if ((was != 0) == (s != 0)) return;
    uint8_t line = static_cast<uint8_t>(1u << (irq & 7));
    pic.lines =
        s != 0 ? static_cast<uint8_t>(pic.lines | line) : static_cast<uint8_t>(pic.lines & ~line);
    update_attention();
}

uint8_t pic_read(uint16_t port) {
    if ((port & 1) != 0) return pic.imr;
    return pic.read_isr ? pic.isr : requests();
}

void pic_write(uint16_t port, uint8_t value) {
    if ((port & 1) != 0) {
        pic.imr = value;
        update_attention();
        return;
    }
    if ((value & 0x18) == 0x08) { // OCW3: register read select in bits 0-1
        if ((value & 0x02) != 0) pic.read_isr = (value & 0x01) != 0;
        return;
    }
    if ((value & 0x18) != 0x00) return; // ICW1: the BIOS has initialised us already
    switch (value & 0xE0) {             // OCW2
    case 0x20:                          // non-specific EOI
        end_of_interrupt_highest();
        break;
    case 0x60: // specific EOI for level value & 7
        pic.isr = static_cast<uint8_t>(pic.isr & ~(1u << (value & 7)));
        break;
    default: // rotation commands are not used on the PC
        break;
    }
}

int pic_pending() {
    // Levels strictly above the highest level in service (lower number = higher priority).
    unsigned allowed = pic.isr != 0 ? static_cast<unsigned>((pic.isr & -pic.isr) - 1) : 0xFFu;
    unsigned ready = requests() & ~pic.imr & allowed & 0xFFu;
    if (ready == 0) return -1;
    return __builtin_ctz(ready);
}

void pic_acknowledge(uint8_t irq) {
    uint8_t bit = static_cast<uint8_t>(1u << (irq & 7));
    pic.isr = static_cast<uint8_t>(pic.isr | bit);
    pic.latch = static_cast<uint8_t>(pic.latch & ~bit);
    update_attention();
}

bool pic_any_request() {
    return requests() != 0;
}

uint8_t pic_in_service() {
    return pic.isr;
}
uint8_t pic_mask() {
    return pic.imr;
}

void pic_reset() {
    pic = Pic{};
    update_attention();
}
