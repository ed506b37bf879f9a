// Inside platform: the host terminal the console draws on and the keyboard reads from, chosen on
// first use, and its modes.
//
// Standard output is the terminal when it is one and no line uses it. When a line uses standard
// input or output, the controlling terminal (/dev/tty) is used instead, if there is one and it is
// not itself a line. Otherwise there is no terminal: the console keeps its cells only. Keys come
// from the drawing terminal, or, when there is none, from standard input if it is a terminal and no
// line.
#pragma once

int terminal_draw_fd(); // -1 when there is nothing to draw on
int terminal_key_fd();  // -1 when there is no keyboard; raw mode is on while it is used
bool terminal_stdout_is_line();
// Standard error is open, no line, and not the terminal being drawn on: the door case's messages
// can go there.
bool terminal_stderr_is_free();
// Puts the terminal modes back (raw mode off). Async-signal-safe; safe to call more than once.
void terminal_restore_modes();
// Writes all of `length` bytes to fd, waiting a bounded time when it would block.
// Async-signal-safe.
void terminal_write_all(int fd, const char* data, unsigned long length);

// The line code reports every host descriptor that carries a COM port, so that the console never
// draws on a line or reads keys from it. A line that is the controlling terminal itself leaves the
// program with no console and no keyboard.
void console_note_line_fd(int fd);

// A line that cannot be opened ends the program before anything is drawn: the console, which
// registers its discard here when it attaches, then draws nothing more, so the message on standard
// error stays the last thing the operator reads. Without a console only the modes are put back.
void terminal_on_discard_unshown(void (*discard)());
void terminal_discard_unshown();
