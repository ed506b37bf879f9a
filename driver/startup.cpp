// The start-up sequence. Each step runs once, in order; the port service and the kernel end the
// program themselves on a fatal error, and their exit hook puts the port back.
#include "driver/startup.h"

#include "driver/batch_list.h"
#include "driver/port_setup.h"
#include "driver/run.h"
#include "driver/sandbox_setup.h"
#include "driver/status_screen.h"
#include "driver/ymodem_run.h"
#include "driver/zmodem_run.h"
#include "platform/dos/bios.h"
#include "platform/dos/console.h"
#include "platform/dos/dos.h"
#include "platform/host/line.h"

namespace {

constexpr uint8_t MONOCHROME_MODE = 7;
constexpr uint16_t CURSOR_OFF = 0x2000;

const char banner[] = "KSZ 1.0, Kestrune Zmodem Module.\r\n"
                      "Copyright (C) Kestrune Software. All rights reserved.\r\n"
                      "Use and copying only under the terms of its licence.\r\n";

const char usage[] = "\r\nUsage: ksz PORT SPEED MODE [FILE | @LISTFILE | /N]...\r\n"
                     "  PORT 1-8, SPEED in bit/s, MODE S or R, then Z (Zmodem) or G (Ymodem-G)\r\n"
                     "  COM port n is the line named by KSZ_COMn: a device path, fd:R,W,\r\n"
                     "  tcp:HOST:PORT, telnet:HOST:PORT or exec:COMMAND\r\n"
                     "  (unset: /dev/ttyS0 to /dev/ttyS3); see ksz(1)\r\n";

} // namespace

void set_cursor_shape(uint8_t start_line, uint8_t end_line) {
    if (run.video_mode == MONOCHROME_MODE) {
        start_line = static_cast<uint8_t>(start_line + 5);
        end_line = static_cast<uint8_t>(end_line + 5);
    }
    bios_set_cursor_shape(static_cast<uint16_t>(start_line << 8 | end_line));
}

void restore_cursor() {
    set_cursor_shape(6, 7);
}

void hide_cursor() {
    bios_set_cursor_shape(CURSOR_OFF);
}

void startup_run(int argc, char** argv) {
    // Shared values empty; the console shows itself on the host from now on.
    run = RunState{};
    run.argc = argc;
    run.argv = argv;
    exit_code = 0;
    batch_list_reset();
    status_reset();
    // A line on standard output is known before the first message, which then goes elsewhere.
    int16_t port = read_port_number(argc > 1 ? argv[1] : "");
    line_note_configured(port >= 1 && port <= 8 ? (port - 1) & 3 : -1);
    console_attach_host();

    // The video mode decides the cursor shapes.
    run.video_mode = bios_video_mode();

    // The banner on a clear screen.
    console_clrscr();
    console_puts(banner);

    // Port, speed and mode are needed before anything can run.
    if (argc < 4) {
        console_puts("\r\nFour parameters needed on the command line\r\n");
        console_puts(usage);
        dos_exit(1);
    }

    // The parameters, read and echoed.
    run.port_number = read_port_number(argv[1]);
    run.line_speed = read_line_speed(argv[2]);
    read_mode(argv[3], &run.direction_letter, &run.protocol_letter);
    console_printf("\r\nCOM Port %d, Baud Rate %ld, %c%c\r\n", run.port_number,
                   static_cast<long>(run.line_speed), run.direction_letter, run.protocol_letter);

    // The port, the cursor hidden, and where the status screen's title goes.
    port_setup(run.port_number, run.line_speed);
    hide_cursor();
    run.title_column = 1;
    run.title_row = static_cast<int16_t>(console_wherey() + 2);

    // The transfer: engine options, the batch, then the run for the protocol letter.
    ymodem_preset();
    build_batch_list();
    sandbox_setup(); // before the first byte from the peer, with all that needs wide rights done
    if (run.protocol_letter == 'Z')
        zmodem_run();
    else if (run.protocol_letter == 'G')
        ymodem_run();

    // The port handed back and the screen as it was, then the exit code.
    port_teardown();
    console_window(1, 1, CONSOLE_COLUMNS, CONSOLE_ROWS);
    restore_cursor();
    console_gotoxy(1, 24);
    console_puts("\r\nKSZ Exit");
    dos_exit(exit_code);
}
