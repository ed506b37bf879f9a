// The video BIOS's mode and cursor shape, and the keyboard BIOS over the host terminal.
#include "platform/dos/bios.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "platform/dos/key_decoder.h"
#include "platform/host/terminal.h"
#include "platform/machine/idle.h"
#include "platform/machine/tick.h"

namespace {

constexpr int BUFFER_KEYS = 16; // the BIOS buffer holds 15 keys; one slot stays free
constexpr uint16_t INITIAL_SHAPE = 0x0607;

uint16_t cursor_shape = INITIAL_SHAPE;

uint16_t keys[BUFFER_KEYS];
int head = 0;
int tail = 0;
KeyDecoder decoder{};
bool keyboard_registered = false;

// Keyboard timing is the operator's real time, whatever clock the rest of the machine runs on.
uint64_t real_now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

void store(uint16_t key) {
    bios_store_key(key);
}

// Reads what the terminal has for us, without waiting.
bool pump() {
    int fd = terminal_key_fd();
    bool moved = false;
    if (fd >= 0) {
        for (;;) {
            struct pollfd p {
                fd, POLLIN, 0
            };
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
            uint8_t bytes[64];
            ssize_t n = read(fd, bytes, sizeof bytes);
            if (n <= 0) break;
            uint64_t now = real_now_ns();
            for (ssize_t i = 0; i < n; ++i)
                key_decoder_feed(&decoder, bytes[i], now, store);
            moved = true;
        }
    }
    key_decoder_idle(&decoder, real_now_ns(), store);
    return moved;
}

// From the idle call: often enough to time a lone Esc, seldom enough to cost nothing.
constexpr uint64_t SERVICE_INTERVAL_NS = 10000000; // 10 ms
uint64_t last_service_ns = 0;

bool service(void*) {
    uint64_t now = real_now_ns();
    if (now - last_service_ns < SERVICE_INTERVAL_NS) return false;
    last_service_ns = now;
    return pump();
}

int poll_fds(void*, int* fds, short* events, int max) {
    int fd = terminal_key_fd();
    if (fd < 0 || max < 1) return 0;
    fds[0] = fd;
    events[0] = POLLIN;
    return 1;
}

void ensure_keyboard() {
    if (keyboard_registered) return;
    keyboard_registered = true;
    idle_register(IdleDevice{service, poll_fds, &decoder});
}

} // namespace

uint8_t bios_video_mode() {
    const char* mono = std::getenv("KSZ_MONO");
    return (mono != nullptr && std::strcmp(mono, "1") == 0) ? 7 : 3;
}

void bios_set_cursor_shape(uint16_t shape) {
    cursor_shape = shape;
}

uint16_t bios_cursor_shape() {
    return cursor_shape;
}

uint32_t bios_tick_count() {
    return tick_bios_count();
}

int bios_key_waiting() {
    ensure_keyboard();
    pump();
    return head != tail ? 1 : 0;
}

uint16_t bios_read_key() {
    ensure_keyboard();
    pump();
    if (head == tail) return 0;
    uint16_t key = keys[head];
    head = (head + 1) % BUFFER_KEYS;
    return key;
}

int bios_store_key(uint16_t key) {
    int next = (tail + 1) % BUFFER_KEYS;
    if (next == head) return 0;
    keys[tail] = key;
    tail = next;
    return 1;
}

void bios_flush_keys() {
    head = tail = 0;
    decoder.count = 0;
}
