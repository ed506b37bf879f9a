// The options record of each task, the preset rows and the engine's fixed texts.
#include <cstring>

#include "kernel/kernel.h"
#include "serial/port.h"
#include "ymodem/ymodem.h"

const YmodemOptions ym_presets[YM_PRESET_COUNT] = {
    {0, 0, 0, 0, 4, HEADER_NONE},       // XMODEM, 128-byte blocks
    {0, 1, 0, 0, 4, HEADER_NONE},       // XMODEM with 1024-byte blocks
    {1, 0, 0, 0, 4, HEADER_NONE},       // XMODEM with name exchange
    {1, 0, 0, 0, 4, HEADER_DOS_STAMP},  // name exchange and SYN header block
    {0, 1, 0, 0, 0, HEADER_FILE_INFO},  // YMODEM batch
    {0, 1, 1, 0, 0, HEADER_NONE},       // XMODEM-1K streaming
    {0, 1, 1, 0, 0, HEADER_FILE_INFO},  // YMODEM-G
    {0, 0, 0, 1, 0, HEADER_UNIX_STAMP}, // numbered acknowledgements and seconds header
};

YmodemOptions* ym_options() {
    TaskPortRecord* record = port_find_record(true);
    if (record->engine_slot_a == nullptr) {
        // mem_alloc takes the system lock itself; holding it here would wait for ourselves.
        auto* opt = static_cast<YmodemOptions*>(mem_alloc(sizeof(YmodemOptions)));
        if (opt == nullptr) return nullptr;
        std::memset(opt, 0, sizeof *opt);
        opt->window = 4;
        record->engine_slot_a = opt;
    }
    return static_cast<YmodemOptions*>(record->engine_slot_a);
}

const char YM_TEXT_END_OF_FILE[] = "End of file";

const char* ym_error_text(uint16_t code) {
    switch (code) {
    case YM_ERR_NOT_FOUND:
        return "Unable to find/open file";
    case YM_ERR_CARRIER:
        return "Lost carrier";
    case YM_ERR_OPERATOR:
        return "Cancelled by operator";
    case YM_ERR_REMOTE:
        return "Cancelled by remote";
    case YM_ERR_TIMEOUT:
        return "Time-out";
    case YM_ERR_TOO_MANY:
        return "Too many errors";
    case YM_ERR_DISK:
        return "Disk I/O error";
    case YM_ERR_WRITE:
        return "Write error";
    case YM_ERR_DISK_FULL:
        return "Write error (disk full?)";
    case YM_ERR_NO_OPTIONS:
        return "No memory for the options record";
    case YM_ERR_NO_TIMER:
        return "No free timer handles";
    default:
        return "Unknown error";
    }
}

bool ym_is_completion(uint16_t kind, const char* text, uint32_t value) {
    return kind == YM_EV_RESULT && value == YM_RESULT_DONE && text != nullptr &&
           std::strcmp(text, YM_TEXT_END_OF_FILE) == 0;
}
