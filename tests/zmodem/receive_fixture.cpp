/*
 * Tests run the receiver engine on one end of a socket pair while a scripted sender answers from
 * the other end. SetUp has to come first, because script_batch hooks into the peer created there.
 * Each header the receiver sends reaches the on_header hook, which looks up a reply by header
 * type; the usual replies share batch_index and batch_done to track the file on offer.
 * receive_once drives one engine call and then pumps the line, so checks on the peer's headers see
 * what that call sent. Progress texts collect in globals, which SetUp clears between tests.
 */
#include "receive_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec.h"
#include "common/child.h"
#include "common/scratch_dir.h"
#include "platform/host/clock.h"
#include "platform/host/sandbox.h"
#include "platform/machine/idle.h"
#include "platform/machine/tick.h"
#include "platform/machine/uart.h"
#include "serial/port.h"
#include "zmodem/zmodem.h"

std::vector<std::string> progress_texts;
std::string abort_at;

// The text is stored before the comparison, so the one that triggers the abort is in the list too.
// The emptiness check keeps an empty progress text from matching an unset abort_at.
uint16_t record_progress(uint16_t, const char* text, uint16_t) {
    progress_texts.emplace_back(text);
    return (!abort_at.empty() && progress_texts.back() == abort_at) ? 0 : 1;
}

void ReceiveTest::SetUp() {
    // A script that goes wrong must fail the run, not hang it.
    alarm(120);
    scratch.emplace("ksz-receive");
    ASSERT_FALSE(scratch->path.empty());
    parent = scratch->path;
    dir = parent + "/in";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    prefix = dir + "/";

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // TearDown closes this end through line_fd; the other end goes to the ScriptedSender.
    line_fd = sv[0];
    // COM1's line is kept from one install to the next, as a cable would be: rewire it.
    uart_attach_fds(0, sv[0], sv[0]);
    // alarm() counts real seconds in the kernel, so the 120 second limit still holds under the
    // virtual clock.
    clock_use_virtual(true);
    tick_reset();
    ASSERT_EQ(port_install(0, 16384, 8192), 1);
    port_set_line(0, 8, 0, 1); // 115200: rx_timeout 100 tenths
    port_set_flow(0x17);       // as the driver sets it: RTS holds back a peer that ignores XOFF
    peer = std::make_unique<ScriptedSender>(sv[1]);

    options = zm_options();
    context = zm_context();
    context->receive.new_batch = 1;
    context->receive.attention[0] = '\0';
    // These globals outlive the fixture object, so leftovers from the previous test would
    // otherwise satisfy reported() or abort this run.
    progress_texts.clear();
    abort_at.clear();
}

// googletest also calls this after a failed SetUp, so peer may be null and line_fd still -1 here.
void ReceiveTest::TearDown() {
    if (HasFailure()) {
        // What the engine said, for the failure's reader.
        std::string all;
        for (const std::string& t : progress_texts) {
            for (char ch : t)
                all += (ch == '\r') ? "\\r" : (ch == '\n') ? "\\n" : std::string(1, ch);
            all += " | ";
        }
        std::printf("progress: %s\n", all.substr(0, 4000).c_str());
    }
    peer.reset();
    port_uninstall(0);
    uart_reset(); // the next test finds the UART as at power-on
    if (line_fd >= 0) close(line_fd);
    // A second TearDown must not close a descriptor number that has since been reused.
    line_fd = -1;
    clock_use_virtual(false);
    scratch.reset();
    // Cancelled last, so a hang during the cleanup is caught as well.
    alarm(0);
}

void ReceiveTest::script_batch(std::vector<OfferedFile> files) {
    batch = std::move(files);
    batch_index = 0;
    batch_done = false;
    for (Answer& a : answers)
        a = [this](const PeerHeader& h) { usual_answer(h); };
    peer->on_header = [this](const PeerHeader& h) {
        // A ZRINIT after the data were asked for moves on to the next file, whoever answered.
        if (h.type == H_ZRPOS) batch_done = true;
        // A copy: an answer may replace answers, its own included.
        if (Answer a = answers[h.type]) a(h);
    };
}

// The 256 slots cover every uint8_t value, so the index needs no range check.
void ReceiveTest::answer(uint8_t type, Answer reply) {
    answers[type] = std::move(reply);
}

// The on_header hook stays installed, so batch_done is still tracked while nothing is sent back.
void ReceiveTest::fall_silent() {
    for (Answer& a : answers)
        a = nullptr;
}

void ReceiveTest::attention_first(std::string attention) {
    answer(H_ZRINIT, [this, attention](const PeerHeader& h) {
        // The condition is a recorded ZACK, not a count of ZRINITs, so a ZRINIT repeated before
        // the acknowledgement gets the ZSINIT again.
        if (!headers_of(H_ZACK).empty()) return usual_answer(h);
        peer->hex_header(H_ZSINIT);
        peer->data(attention, END_CRCW);
    });
    // ZACK 1 acknowledges a ZSINIT.
    answer(H_ZACK, [this](const PeerHeader& h) {
        if (h.position() == 1) peer->hex_header(H_ZRQINIT);
    });
}

void ReceiveTest::send_file_from(uint32_t position, size_t chunk) {
    if (batch_index >= batch.size()) return;
    const OfferedFile& f = batch[batch_index];
    // substr throws when the start lies beyond the end. Asked for 5000 in a 3000 byte file, p
    // becomes 3000, the view is empty and the ZEOF still says 3000.
    uint32_t p = std::min<uint32_t>(position, static_cast<uint32_t>(f.content.size()));
    peer->stream(p, std::string_view(f.content).substr(p), chunk, END_CRCE);
    peer->bin_header(H_ZEOF, static_cast<uint32_t>(f.content.size()));
}

void ReceiveTest::usual_answer(const PeerHeader& h) {
    auto offer_next = [this] {
        if (batch_index < batch.size()) {
            const OfferedFile& f = batch[batch_index];
            peer->offer(file_info_text(f.name, f.content.size(), f.mtime), f.conversion,
                        f.management, f.zf3);
        } else {
            peer->bin_header(H_ZFIN);
        }
    };
    switch (h.type) {
    case H_ZRINIT:
        // With two files, the first ZRINIT offers file 0 and its ZRPOS sets batch_done; the next
        // ZRINIT moves the index to 1 and clears the flag. After file 1 the index is 2, past the
        // batch, and ZFIN goes out.
        if (batch_done) {
            ++batch_index;
            batch_done = false;
        }
        offer_next();
        break;
    case H_ZSKIP:
        ++batch_index;
        // A file may be skipped after its ZRPOS; a flag left set would make the next ZRINIT pass
        // over another file.
        batch_done = false;
        offer_next();
        break;
    case H_ZRPOS:
        send_file_from(h.position());
        break;
    case H_ZCRC: {
        if (batch_index >= batch.size()) break;
        const OfferedFile& f = batch[batch_index];
        const uint8_t* p = zcodec::bytes_of(f.content);
        // CRC-32 ends with an inversion, applied here to the codec's result. It covers the whole
        // content, whatever position the request carried.
        peer->bin_header(H_ZCRC, ~zcodec::crc32(p, f.content.size()));
        break;
    }
    case H_ZFIN:
        peer->raw("OO");
        break;
    default:
        break;
    }
}

bool ReceiveTest::can_restrict() {
    SandboxSupport support = sandbox_support();
    return support.landlock_abi > 0 && support.seccomp;
}

int ReceiveTest::restricted(const std::function<int()>& body) {
    return run_in_child([&] {
        // Changing directory in the child leaves the test process where it was. Variables that
        // body changes are lost with the child, so results must travel in the returned status.
        if (chdir(dir.c_str()) != 0) return 120;
        SandboxPlan plan;
        plan.mode = SANDBOX_REQUIRE;
        plan.receiving = true;
        sandbox_enter(plan);
        return body();
    });
}

int16_t ReceiveTest::receive_once() {
    int16_t result = zm_receive(prefix.c_str(), record_progress);
    settle();
    return result;
}

void ReceiveTest::settle() {
    // Between engine calls nothing moves the bytes: let what the receiver sent reach the peer.
    for (int i = 0; i < 64; ++i)
        platform_service();
}

// The final 0 is part of the results. A last element other than 0 means max_calls ran out first.
std::vector<int16_t> ReceiveTest::receive_batch(int max_calls) {
    std::vector<int16_t> results;
    for (int i = 0; i < max_calls; ++i) {
        results.push_back(receive_once());
        if (results.back() == 0) break;
    }
    return results;
}

bool ReceiveTest::exists(const std::string& name) const {
    struct stat st;
    return stat(path_of(name).c_str(), &st) == 0;
}

std::string ReceiveTest::read_file(const std::string& name) const {
    // Without the leading :: the name would find this member and recurse forever.
    return ::read_file(path_of(name));
}

void ReceiveTest::write_file(const std::string& name, const std::string& content,
                             uint32_t mtime) const {
    ::write_file(path_of(name), content, static_cast<time_t>(mtime));
}

uint32_t ReceiveTest::mtime_of(const std::string& name) const {
    struct stat st;
    // A missing file reads as 0, the same as a file dated at the epoch.
    if (stat(path_of(name).c_str(), &st) != 0) return 0;
    return static_cast<uint32_t>(st.st_mtime);
}

std::vector<std::string> ReceiveTest::dir_entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    // readdir gives no fixed order; sorting lets a test compare against a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

bool ReceiveTest::reported(const std::string& text) const {
    return std::find(progress_texts.begin(), progress_texts.end(), text) != progress_texts.end();
}

size_t ReceiveTest::reported_index(const std::string& text) const {
    auto it = std::find(progress_texts.begin(), progress_texts.end(), text);
    // npos is the largest size_t, so a text never reported compares as later than any that was.
    return it == progress_texts.end() ? std::string::npos
                                      : static_cast<size_t>(it - progress_texts.begin());
}

std::vector<PeerHeader> ReceiveTest::headers_of(uint8_t type) const {
    std::vector<PeerHeader> out;
    for (const PeerHeader& h : peer->headers)
        if (h.type == type) out.push_back(h);
    return out;
}

// The count includes "." and ".." and the descriptor opendir itself holds: three open descriptors
// give 6. Compare two calls rather than reading one as an exact number.
int ReceiveTest::open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}
