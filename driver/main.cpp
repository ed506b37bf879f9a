// The start-up sequence lands here; until then the program only announces itself.
#include "platform/dos.h"

int main() {
    static const char banner[] = "KSZ 1.0, Kestrune Zmodem Module.\r\n";
    dos_write_handle(1, banner, sizeof banner - 1);
    return 0;
}
