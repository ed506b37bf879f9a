// Reads the ZMODEM engine's texts. Each call works on a copy in which LF has become '|' and CR '~',
// and acts on the text's kind (zm_text_kind), which the engine's own table of texts is checked
// against.
#include "driver/zmodem_progress.h"

#include <cstring>

#include "driver/run.h"
#include "driver/status_schedule.h"
#include "driver/status_screen.h"
#include "driver/transfer_log.h"
#include "zmodem/zm_texts.h"

namespace {

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal number after leading blanks, up to the first non-digit; 32 bits, wrapping as the
// engine's unsigned numbers do.
uint32_t number_at(const char* p) {
    while (*p == ' ')
        ++p;
    uint32_t value = 0;
    for (; is_digit(*p); ++p)
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    return value;
}

// The copy without a final converted CR LF.
void cut_line_end(char* copy) {
    size_t n = std::strlen(copy);
    if (n >= 2 && copy[n - 2] == '~' && copy[n - 1] == '|') copy[n - 2] = '\0';
}

// Where the announcement's estimate tail begins: two spaces followed by the converted line end
// alone, or by a byte count and " bytes". The name before it may itself hold spaces.
char* tail_of_announcement(char* copy) {
    for (char* p = std::strstr(copy, "  "); p != nullptr; p = std::strstr(p + 1, "  ")) {
        const char* after = p + 2;
        if (std::strcmp(after, "~|") == 0) return p;
        const char* q = after;
        while (is_digit(*q))
            ++q;
        if (q != after && starts_with(q, " bytes")) return p;
    }
    return std::strstr(copy, "  ");
}

void new_file(char* copy) {
    if (run.direction_letter != 'S') {
        transfer_log_begin(copy);
        show_new_file(copy, PANEL_PLAIN);
        status_screen.new_file_pending = 0;
        return;
    }
    uint32_t size = 0;
    char* tail = tail_of_announcement(copy);
    if (tail != nullptr) {
        size = number_at(tail + 2);
        *tail = '\0';
    }
    show_new_file(copy, PANEL_MARKER);
    status_screen.new_file_pending = 0;
    show_file_size(size);
}

} // namespace

bool zmodem_batch_done = false;
const ZmReceiver* zmodem_receiver = nullptr;

uint16_t zmodem_progress(uint16_t, const char* text, uint16_t) {
    ZmTextKind kind = zm_text_kind(text);
    // The position report comes with every subpacket: it needs no copy, and its values wait for
    // the next clock tick.
    if (kind == ZmTextKind::position) {
        uint32_t position = number_at(text + 1);
        if (position > 0)
            status_note_position(position, RATE_ZMODEM, true);
        else
            status_values_if_due();
        transfer_log_bytes(position);
        return poll_abort_key();
    }
    // Every other text is rare and may change a row: the values beside it are brought up to date
    // first.
    status_values_now();

    char copy[ZMODEM_COPY_SIZE];
    size_t n = 0;
    for (; text[n] != '\0' && n < sizeof copy - 1; ++n)
        copy[n] = text[n] == '\n' ? '|' : text[n] == '\r' ? '~' : text[n];
    copy[n] = '\0';

    switch (kind) {
    case ZmTextKind::skipping:
        // The offer is refused: the next file takes its number and its panel line.
        if (status_screen.file_number > 0) status_screen.file_number -= 1;
        if (status_screen.panel_y > 1) status_screen.panel_y -= 1;
        show_error_text("Skipping this file!  ");
        // A refusal for the file already here says so: the board sees the upload was not taken.
        transfer_log_skipped(
            zmodem_receiver != nullptr && zmodem_receiver->local_use == ZM_LOCAL_KEPT ? "exists"
                                                                                      : nullptr);
        if (run.direction_letter != 'S') transfer_log_end(FILE_SKIPPED);
        break;
    case ZmTextKind::size:
        show_file_size(copy[1] != '\0' ? number_at(copy + 2) : 0);
        if (run.direction_letter != 'S' && std::strcmp(text, ZM_MSG_DISK_ERROR.text) == 0) {
            // The refusal that follows is not the receiver's choice.
            transfer_log_reason(text + 4);
            transfer_log_end(FILE_FAILED);
        }
        break;
    case ZmTextKind::ending:
        show_status_text("Ending Zmodem Session...");
        break;
    case ZmTextKind::line_end:
        status_screen.new_file_pending = 1;
        status_screen.error_count = 0;
        status_screen.file_position = 0;
        break;
    case ZmTextKind::position: // taken above
    case ZmTextKind::line_other:
    case ZmTextKind::totals: // the engine's batch totals are not shown
        break;
    case ZmTextKind::done:
        show_status_text("Done!");
        zmodem_batch_done = true;
        break;
    case ZmTextKind::cancelled:
        cut_line_end(copy);
        show_status_text(copy);
        transfer_log_reason(copy);
        exit_code = 1;
        return 0;
    case ZmTextKind::too_many:
        cut_line_end(copy);
        show_error_text(copy);
        transfer_log_reason(copy);
        break;
    case ZmTextKind::name:
        // Any text after a line end that is not one of the engine's names the next file,
        // whatever its spelling ("Makefile", "Readme.txt").
        if (status_screen.new_file_pending) {
            new_file(copy);
            break;
        }
        [[fallthrough]];
    case ZmTextKind::message:
        cut_line_end(copy);
        show_error_text(copy);
        if (std::strcmp(text, ZM_MSG_SKIPPED.text) == 0)
            transfer_log_skipped();
        else
            transfer_log_reason(copy);
        break;
    }
    return poll_abort_key();
}
