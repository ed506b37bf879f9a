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

uint16_t run_handler(ZmodemContext& z, const char* text) {
    ZmCommandHandler handler = z.options.command_handler;
    return handler ? handler(text) : 0;
}

} // namespace

bool zm_receive_command(ZmodemContext& z) {
    bool ack_first = (z.frame.rx_header[ZF0] & 1) != 0;
    if (zm_read_data(z, ZM_RX_DATA_MAX, z.call.transfer_buffer) != GOTCRCW) {
        zm_send_hex_header(z.frame, ZNAK);
        return false;
    }
    // The text is taken only as far as it arrived; the buffer holds one byte beyond the data.
    z.call.transfer_buffer[z.frame.rx_data_count] = '\0';
    const char* text = reinterpret_cast<const char*>(z.call.transfer_buffer);

    uint16_t value = ack_first ? 0 : run_handler(z, text);
    zm_set_tx_header(z.frame, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0);
    zm_purge_rx(z.frame);
    for (int sent = 1;; ++sent) {
        zm_send_hex_header(z.frame, ZCOMPL);
        if (sent == COMPLETIONS) break;
        int16_t h = zm_get_header(z);
        if (h == ZFIN) break;
        // A cancelled or lost peer will send no ZFIN and answer no closing exchange.
        if (h == ZCAN || h == ZM_CARRIER) return true;
        // A quiet peer (as one is that ended its session with a nested batch) is not asked again
        // and again: the closing exchange follows, with its own few tries.
        if (h == ZM_TIMEOUT) break;
    }
    zm_receiver_finish(z);
    if (ack_first) run_handler(z, text);
    return true;
}

uint16_t zm_default_command_handler(const char* text) {
    if (!text || text[0] != 'r' || text[1] != 'z') return 0;
    ZmodemContext& z = *zm_context();
    uint8_t port = port_number();
    if (port >= ZM_CONTEXTS || nesting[port]) return 0;

    // The nested receive takes its own buffers, timer and file: the call running the command gets
    // its own back afterwards.
    const ZmCall outer = z.call;
    nesting[port] = 1;
    while (zm_receive(&z.receive.empty_prefix, outer.progress) != ZM_FAILURE) {
    }
    nesting[port] = 0;

    // An operator's abort during the nested batch still stands for the outer one.
    uint8_t aborted = z.call.abort_requested;
    z.call = outer;
    z.call.abort_requested |= aborted;
    return 0;
}
