// Remote commands: a ZCOMMAND received in place of a file offer, and the default handler, which
// runs no command text at all; only "rz" starts a nested receive on the same line.
#include "zmodem/zm_command.h"

#include <cstring>

#include "serial/port.h"
#include "zmodem/zm_context.h"
#include "zmodem/zm_frame.h"
#include "zmodem/zm_receive.h"
#include "zmodem/zmodem.h"

namespace {

constexpr int COMPLETIONS = 20;

// Nested receives per port: one level. An "rz" inside the nested batch is answered without another
// receive, so a peer cannot stack receives (and timers) without end.
uint8_t nesting[ZM_CONTEXTS];

uint16_t run_handler(ZmodemContext* c, const char* text) {
    ZmCommandHandler handler = c->options.command_handler;
    return handler ? handler(text) : 0;
}

} // namespace

int16_t zm_receive_command() {
    ZmodemContext* c = zm_context();
    bool ack_first = (c->rx_header[ZF0] & 1) != 0;
    if (zm_read_data(ZM_RX_DATA_MAX, c->transfer_buffer) != GOTCRCW) {
        zm_send_hex_header(ZNAK);
        return ZNAK;
    }
    // The text is taken only as far as it arrived; the buffer holds one byte beyond the data.
    c->transfer_buffer[c->rx_data_count] = '\0';
    const char* text = reinterpret_cast<const char*>(c->transfer_buffer);

    uint16_t value = ack_first ? 0 : run_handler(c, text);
    c->tx_header[ZP0] = static_cast<uint8_t>(value);
    c->tx_header[ZP1] = static_cast<uint8_t>(value >> 8);
    c->tx_header[ZP2] = 0;
    c->tx_header[ZP3] = 0;
    zm_purge_rx();
    for (int sent = 1;; ++sent) {
        zm_send_hex_header(ZCOMPL);
        if (sent == COMPLETIONS) break;
        int16_t h = zm_get_header();
        if (h == ZFIN) break;
        // A cancelled or lost peer will send no ZFIN and answer no closing exchange.
        if (h == ZCAN || h == ZM_CARRIER) return ZCOMPL;
        // A quiet peer (as one is that ended its session with a nested batch) is not asked again
        // and again: the closing exchange follows, with its own few tries.
        if (h == ZM_TIMEOUT) break;
    }
    zm_receiver_finish();
    if (ack_first) run_handler(c, text);
    return ZCOMPL;
}

uint16_t zm_default_command_handler(const char* text) {
    if (!text || text[0] != 'r' || text[1] != 'z') return 0;
    ZmodemContext* c = zm_context();
    uint8_t port = port_number();
    if (port >= ZM_CONTEXTS || nesting[port]) return 0;

    // The nested receive takes its own buffers, timer and file, and rewrites these fields of the
    // call that is running the command; all of them are put back afterwards.
    struct Outer {
        char path[ZM_PATH_SIZE];
        uint16_t prefix_end;
        uint8_t zrinit_type;
        uint16_t rx_timeout;
        uint8_t abort_requested;
        uint8_t* transfer_buffer;
        uint8_t* write_behind;
        uint16_t write_behind_count;
        TimerHandle timer;
        uint16_t file_handle;
        ProgressFn progress;
    };
    Outer outer;
    std::memcpy(outer.path, c->path, ZM_PATH_SIZE);
    outer.prefix_end = c->prefix_end;
    outer.zrinit_type = c->zrinit_type;
    outer.rx_timeout = c->rx_timeout;
    outer.abort_requested = c->abort_requested;
    outer.transfer_buffer = c->transfer_buffer;
    outer.write_behind = c->write_behind;
    outer.write_behind_count = c->write_behind_count;
    outer.timer = c->timer;
    outer.file_handle = c->file_handle;
    outer.progress = c->progress;

    nesting[port] = 1;
    while (zm_receive(&c->empty_prefix, outer.progress) != 0) {
    }
    nesting[port] = 0;

    // An operator's abort during the nested batch still stands for the outer one.
    uint8_t aborted = c->abort_requested;
    std::memcpy(c->path, outer.path, ZM_PATH_SIZE);
    c->prefix_end = outer.prefix_end;
    c->zrinit_type = outer.zrinit_type;
    c->rx_timeout = outer.rx_timeout;
    c->abort_requested = outer.abort_requested | aborted;
    c->transfer_buffer = outer.transfer_buffer;
    c->write_behind = outer.write_behind;
    c->write_behind_count = outer.write_behind_count;
    c->timer = outer.timer;
    c->file_handle = outer.file_handle;
    c->progress = outer.progress;
    return 0;
}
