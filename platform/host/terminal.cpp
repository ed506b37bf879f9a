// Chooses the host terminal, keeps it out of the lines' way, and owns its raw mode.
#include "platform/host/terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/host.h"

namespace {

constexpr int MAX_LINE_FDS = 16;

struct Identity {
    bool valid;
    bool controlling; // the controlling terminal, however it was reached (/dev/tty or its own name)
    bool character_device;
    dev_t device;
    ino_t inode;
    dev_t rdev;
};

Identity line_ids[MAX_LINE_FDS];
int line_id_count = 0;

bool decided = false;
int draw_fd = -1;
int key_fd = -1;
int tty_fd = -1; // our own /dev/tty descriptor, when opened
bool stdout_line = false;

struct termios saved_modes;
volatile bool raw_on = false;
int raw_fd = -1;
bool restorer_added = false;
void (*discard_unshown)() = nullptr;

Identity identity_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Identity{false, false, false, 0, 0, 0};
    bool controlling = isatty(fd) && tcgetsid(fd) != -1;
    return Identity{true, controlling, S_ISCHR(st.st_mode), st.st_dev, st.st_ino, st.st_rdev};
}

bool same(const Identity& a, const Identity& b) {
    if (!a.valid || !b.valid) return false;
    if (a.controlling && b.controlling) return true;
    if (a.character_device && b.character_device) return a.rdev == b.rdev;
    return a.device == b.device && a.inode == b.inode;
}

bool is_line(int fd) {
    if (fd < 0) return false;
    Identity id = identity_of(fd);
    for (int i = 0; i < line_id_count; ++i)
        if (same(id, line_ids[i])) return true;
    return false;
}

void restore_safe() {
    terminal_restore_modes();
}

void enter_raw(int fd) {
    if (raw_on || fd < 0) return;
    struct termios modes;
    if (tcgetattr(fd, &modes) != 0) return;
    saved_modes = modes;
    raw_fd = fd;
    // Keys one by one, no echo, Ctrl-C as a key; output processing stays on so that messages
    // written to the standard handles still start at the left margin.
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    modes.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    modes.c_cc[VMIN] = 0;
    modes.c_cc[VTIME] = 0;
    if (!restorer_added) {
        restorer_added = true;
        host_add_restorer(HostRestorer{nullptr, restore_safe});
    }
    if (tcsetattr(fd, TCSANOW, &modes) == 0) raw_on = true;
}

void decide() {
    if (decided) return;
    decided = true;
    stdout_line = is_line(1);
    bool stdio_line = stdout_line || is_line(0);
    if (!stdio_line && isatty(1)) {
        draw_fd = 1;
    } else if (stdio_line) {
        int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 && is_line(fd)) {
            close(fd);
            fd = -1;
        }
        tty_fd = fd;
        draw_fd = fd;
    }
    // Keys from standard input when it is the drawing terminal (standard output may be open for
    // writing only), else from the drawing terminal itself.
    bool stdin_usable = !stdio_line && isatty(0);
    if (draw_fd >= 0)
        key_fd = stdin_usable && same(identity_of(0), identity_of(draw_fd)) ? 0 : draw_fd;
    else if (stdin_usable)
        key_fd = 0;
    enter_raw(key_fd);
}

} // namespace

void console_note_line_fd(int fd) {
    if (fd < 0 || line_id_count >= MAX_LINE_FDS) return;
    Identity id = identity_of(fd);
    if (!id.valid) return;
    line_ids[line_id_count++] = id;
    // A line that turns out to be our terminal takes it away from the console and the keyboard.
    if (decided && (is_line(draw_fd) || is_line(key_fd) || is_line(1))) {
        terminal_restore_modes();
        if (is_line(draw_fd)) draw_fd = -1;
        if (is_line(key_fd)) key_fd = -1;
        stdout_line = is_line(1);
    }
}

void terminal_on_discard_unshown(void (*discard)()) {
    discard_unshown = discard;
}

void terminal_discard_unshown() {
    if (discard_unshown != nullptr)
        discard_unshown();
    else
        terminal_restore_modes();
}

int terminal_draw_fd() {
    decide();
    return draw_fd;
}

int terminal_key_fd() {
    decide();
    return key_fd;
}

bool terminal_stdout_is_line() {
    decide();
    return stdout_line || is_line(1);
}

bool terminal_stderr_is_free() {
    decide();
    Identity e = identity_of(2);
    if (!e.valid || is_line(2)) return false;
    return draw_fd < 0 || !same(e, identity_of(draw_fd));
}

void terminal_restore_modes() {
    if (!raw_on) return;
    raw_on = false;
    tcsetattr(raw_fd, TCSANOW, &saved_modes);
}

void terminal_write_all(int fd, const char* data, unsigned long length) {
    unsigned long done = 0;
    int waits = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<unsigned long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && waits++ < 20) {
            struct pollfd p {
                fd, POLLOUT, 0
            };
            poll(&p, 1, 50);
            continue;
        }
        return; // the terminal is gone or stuck: drop the rest
    }
}
