// The file-information text for the calling task's current port.
#include "checks/file_info.h"
#include "serial/port.h"

size_t file_info_build(const DosFindRecord& found, char* out) {
    return file_info_build_for_port(port_number(), found, out);
}

void file_info_parse(const char* text, size_t length, FileInfoRecord* record) {
    file_info_parse_for_port(port_number(), text, length, record);
}
