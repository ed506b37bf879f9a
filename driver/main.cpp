// KSZ: moves one batch of files by ZMODEM or YMODEM-G over a COM port, then exits with a code.
#include "driver/startup.h"

int main(int argc, char** argv) {
    startup_run(argc, argv);
}
