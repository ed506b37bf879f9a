// Reads the ZMODEM engine's texts. Each call works on a copy in which LF has become '|' and CR '~',
// and takes the first rule that matches the copy's beginning.
#include "driver/zmodem_progress.h"

#include <cstring>

#include "driver/run.h"
#include "driver/status_schedule.h"
#include "driver/status_screen.h"
#include "driver/transfer_log.h"
#include "zmodem/zm_context.h"

namespace {

// The engine's fixed texts that begin like a file name. One of them, whenever it comes, is an
// error for the Last Error row; any other text after a line end names the next file, whatever its
// spelling ("Makefile", "Readme.txt").
const char* const engine_texts[] = {
    ZM_MSG_CANT_OPEN.text,
    ZM_MSG_NO_TIMER.text,
    ZM_MSG_REMOTE_CANCEL.text,
    ZM_MSG_OPERATOR_CANCEL.text,
    ZM_MSG_LOST_CARRIER.text,
    ZM_MSG_BAD_ESCAPE.text,
    ZM_MSG_GARBAGE.text,
    ZM_MSG_BAD_DATA_CRC.text,
    ZM_MSG_BAD_HEADER_CRC.text,
    ZM_MSG_TOO_LONG.text,
    ZM_MSG_TIMEOUT.text,
    ZM_MSG_GOT_ERROR.text,
    ZM_MSG_GOT_ZNAK.text,
    ZM_MSG_BAD_SUBPACKET.text,
    ZM_MSG_IO_ERROR.text,
    ZM_MSG_DISK_FULL.text,
    ZM_MSG_TOO_MANY_ERRORS.text,
    ZM_MSG_SKIPPING.text,
    ZM_MSG_SKIPPED.text,
    ZM_MSG_DISK_ERROR.text,
    ZM_MSG_NEW_LINE.text,
    ZM_MSG_ENDING.text,
    ZM_MSG_DONE.text,
    ZM_MSG_TOO_LARGE.text,
    ZM_MSG_NAME_TOO_LONG.text,
    ZM_MSG_NO_MEMORY.text,
};

bool is_engine_text(const char* text) {
    for (const char* known : engine_texts)
        if (std::strcmp(text, known) == 0) return true;
    return false;
}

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

uint16_t zmodem_progress(uint16_t, const char* text, uint16_t) {
    // The position report comes with every subpacket: it needs no copy, and its values wait for
    // the next clock tick.
    if (text[0] == '\r' && is_digit(text[1])) {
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

    if (copy[0] == ' ' && copy[1] == '-' && copy[2] == '>' && copy[3] != '\0' && copy[4] == 's' &&
        copy[5] == 'k') {
        // The offer is refused: the next file takes its number and its panel line.
        if (status_screen.file_number > 0) status_screen.file_number -= 1;
        if (status_screen.panel_y > 1) status_screen.panel_y -= 1;
        show_error_text("Skipping this file!  ");
        transfer_log_skipped();
        if (run.direction_letter != 'S') transfer_log_end(FILE_SKIPPED);
    } else if (copy[0] == ' ') {
        show_file_size(copy[1] != '\0' ? number_at(copy + 2) : 0);
        if (run.direction_letter != 'S' && std::strcmp(text, ZM_MSG_DISK_ERROR.text) == 0) {
            // The refusal that follows is not the receiver's choice.
            transfer_log_reason(text + 4);
            transfer_log_end(FILE_FAILED);
        }
    } else if (copy[0] == '~' && copy[1] == '|' && copy[2] == 'E') {
        show_status_text("Ending Zmodem Session...");
    } else if (copy[0] == '~' && copy[1] == '|') {
        status_screen.new_file_pending = 1;
        status_screen.error_count = 0;
        status_screen.file_position = 0;
    } else if (copy[0] == '~') {
        // nothing
    } else if (starts_with(copy, "Done")) {
        show_status_text("Done!");
        zmodem_batch_done = true;
    } else if (starts_with(copy, "Cancel")) {
        cut_line_end(copy);
        show_status_text(copy);
        transfer_log_reason(copy);
        exit_code = 1;
        return 0;
    } else if (starts_with(copy, "Too")) {
        cut_line_end(copy);
        show_error_text(copy);
        transfer_log_reason(copy);
    } else if (starts_with(copy, "Total")) {
        // the engine's batch totals are not shown
    } else if (status_screen.new_file_pending && !is_engine_text(text)) {
        new_file(copy);
    } else {
        cut_line_end(copy);
        show_error_text(copy);
        if (std::strcmp(text, ZM_MSG_SKIPPED.text) == 0)
            transfer_log_skipped();
        else
            transfer_log_reason(copy);
    }
    return poll_abort_key();
}
