// Engine contexts, options and the progress texts.
#include <sys/socket.h>

#include "checks/batch_counters.h"
#include "send_fixture.h"

namespace zms {
namespace {

// Checks the engine context kept for a port, how progress texts are built and sorted into kinds,
// and the figures derived from the line speed. The fixture adds nothing to PortOnSocket. The tests
// work on its `z`, whose `call` part holds the progress callback, the abort flag and the receive
// time-out. Tests that look at `reports.texts` first hook record_progress into `z->call.progress`,
// and those that depend on speed call port_set_line() before the engine function.
class Context : public PortOnSocket {};

// zm_options() is more than a getter: it puts the defaults back into the current port's options
// and returns their address. Settings therefore have to be made after the call, and a further call
// loses them.
TEST_F(Context, OptionsAreResetAndKeptPerPort) {
    ZmodemOptions* o = zm_options();
    EXPECT_EQ(o, &zm_context()->options);
    EXPECT_EQ(o->want_crc32, 1);
    EXPECT_EQ(o->command_handler, zm_default_command_handler);
    EXPECT_EQ(o->management, 0);
    EXPECT_EQ(o->block_limit, 0);
    o->management = 7;
    o->block_limit = 8192;
    o->want_crc32 = 0;
    // This second call wipes the 7, the 8192 and the 0 set just above, so it has to run before the
    // three checks.
    EXPECT_EQ(zm_options(), o);
    EXPECT_EQ(o->management, 0);
    EXPECT_EQ(o->block_limit, 0);
    EXPECT_EQ(o->want_crc32, 1);

    // A second port gets its own context; the first one is left alone.
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    // Port numbers count from 0, so port 2 is looked up as COM3. Descriptor 9, for instance, is
    // passed as "fd:9".
    std::string value = "fd:" + std::to_string(other[0]);
    ::setenv("KSZ_COM3", value.c_str(), 1);
    // Port 0 is still the current one here; port_install() below makes port 2 current.
    zm_options()->management = 3;
    ASSERT_EQ(port_install(2, 4096, 4096), 1);
    EXPECT_EQ(port_number(), 2);
    ZmodemOptions* o2 = zm_options();
    EXPECT_NE(o2, o);
    o2->management = 5;
    // zm_context_at() picks a context by port number and resets nothing, so both the 3 and the 5
    // can still be read.
    EXPECT_EQ(zm_context_at(0)->options.management, 3);
    EXPECT_EQ(zm_context_at(2)->options.management, 5);
    port_uninstall(2);
    ::close(other[0]);
    ::close(other[1]);
}

TEST_F(Context, FixedTextRecords) {
    // `record` is a generic reference because the text is an array inside the record, sized to
    // fit: "Done\r\n" has 6 characters, so its array must measure 7 with the terminator.
    auto check = [](const auto& record, const char* text, ZmTextKind kind) {
        size_t n = std::strlen(text);
        EXPECT_EQ(sizeof record.text, n + 1);
        EXPECT_EQ(std::memcmp(record.text, text, n + 1), 0);
        EXPECT_EQ(record.kind, kind) << text;
        EXPECT_EQ(zm_text_kind(record.text), kind) << text;
    };
    check(ZM_MSG_IO_ERROR, "I/O Error\r\n", ZmTextKind::message);
    check(ZM_MSG_DISK_ERROR, " -> Disk error opening/creating file ", ZmTextKind::size);
    check(ZM_MSG_SKIPPING, " -> skipping", ZmTextKind::skipping);
    check(ZM_MSG_SKIPPED, "File skipped by receiver request", ZmTextKind::message);
    check(ZM_MSG_ENDING, "\r\nEnding ZMODEM session...", ZmTextKind::ending);
    check(ZM_MSG_NEW_LINE, "\r\n", ZmTextKind::line_end);
    check(ZM_MSG_DONE, "Done\r\n", ZmTextKind::done);
    check(ZM_MSG_OPERATOR_CANCEL, "Cancelled by operator\r\n", ZmTextKind::cancelled);
    check(ZM_MSG_TOO_MANY_ERRORS, "Too many errors\r\n", ZmTextKind::too_many);
    check(ZM_MSG_GARBAGE, "Garbage count exceeded\r\n", ZmTextKind::message);
    // Every fixed text reads as the kind it was written with.
    for (const char* fixed : ZM_FIXED_TEXTS)
        EXPECT_NE(zm_text_kind(fixed), ZmTextKind::name) << fixed;
}

// The composed texts, and texts from the other side (file names), read by their beginnings in one
// order: a name that begins like a kind reads as that kind.
TEST_F(Context, TextKinds) {
    // Near misses mark where a kind begins: " -> sk" is skipping but " -> s" falls back to size,
    // and the character after the arrow is not compared, as " ->Xsk" shows. A carriage return
    // needs a digit behind it to be a position.
    struct Case {
        const char* text;
        ZmTextKind kind;
    } cases[] = {
        {"\r5120 CRC-32 ", ZmTextKind::position},
        {"\r0 ", ZmTextKind::position},
        {"\r ", ZmTextKind::line_other},
        {"~5", ZmTextKind::line_other},
        {"  12345 bytes  estimated 0.1 minutes\r\n\r\n", ZmTextKind::size},
        {"  \r\n", ZmTextKind::size},
        {" -> sk", ZmTextKind::skipping},
        {" ->Xsk", ZmTextKind::skipping},
        {" -> s", ZmTextKind::size},
        {"\r\nE", ZmTextKind::ending},
        {"~|Eat", ZmTextKind::ending},
        {"\r|", ZmTextKind::line_end},
        {"Total:  3 files  100 bytes  estimated 0.1 minutes\r\n\r\n", ZmTextKind::totals},
        {"Tooth.txt", ZmTextKind::too_many},
        {"Cancelled by remote\r\n", ZmTextKind::cancelled},
        {"Done.zip", ZmTextKind::done},
        {"FILE.ZIP  12345 bytes  estimated 0.1 minutes\r\n\r\n", ZmTextKind::name},
        {"Readme.txt", ZmTextKind::name},
        {"Lost carrier\r\n", ZmTextKind::message},
        {"Lost carrier", ZmTextKind::name},
        {"", ZmTextKind::name},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zm_text_kind(c.text), c.kind) << c.text;
}

TEST_F(Context, ReportsAndTheAbortFlag) {
    z->call.progress = record_progress;
    z->call.abort_requested = 0;
    // Counts from 0: the first report passes and the second one raises the abort flag.
    reports.stop_at = 1;
    zm_report(z->call, ZM_MSG_IO_ERROR);
    EXPECT_EQ(z->call.abort_requested, 0);
    zm_report_skipped(z->call);
    EXPECT_EQ(z->call.abort_requested, 1);
    EXPECT_EQ(reports.texts,
              (std::vector<std::string>{"I/O Error\r\n", "File skipped by receiver request"}));
    z->call.abort_requested = 0;
    // A reply of 1 leaves the flag as it is; 0 asks for the abort.
    zm_note_reply(z->call, 1);
    EXPECT_EQ(z->call.abort_requested, 0);
    zm_note_reply(z->call, 0);
    EXPECT_EQ(z->call.abort_requested, 1);
}

TEST_F(Context, PositionTexts) {
    z->call.progress = record_progress;
    z->call.show_crc32 = 1;
    zm_report_position(z->call, 5120);
    z->call.show_crc32 = 0;
    zm_report_position(z->call, 0);
    // The largest 32-bit position must print as unsigned, not as -1.
    zm_report_position(z->call, 4294967295u);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{"\r5120 CRC-32 ", "\r0 ", "\r4294967295 "}));
}

// The expected minutes come from speed / 10 characters a second and 54 seconds to the minute:
// 100000 / (240 * 54) = 7.7. Speed 0 stands for 115200. A tiny size still shows 0.1, and size 0
// gets only the line end.
TEST_F(Context, Estimates) {
    struct Case {
        uint16_t speed;
        uint32_t bytes;
        const char* tail;
    } cases[] = {
        {2400, 100000, "100000 bytes  estimated 7.7 minutes\r\n\r\n"},
        {2400, 0, "\r\n"},
        {0, 100000, "100000 bytes  estimated 0.2 minutes\r\n\r\n"},
        {300, 1, "1 bytes  estimated 0.1 minutes\r\n\r\n"},
        // Below 10 bit/s there are no whole characters a second: counted as one, never / 0.
        {5, 540, "540 bytes  estimated 10.0 minutes\r\n\r\n"},
        {0, 4294967295u, "4294967295 bytes  estimated 6904.2 minutes\r\n\r\n"},
    };
    for (const Case& c : cases) {
        port_set_line(c.speed, 8, 0, 1);
        // The buffer starts with a name to prove that the estimate is appended and leaves what is
        // there.
        char text[128] = "NAME  ";
        zm_append_estimate(c.bytes, text);
        EXPECT_EQ(std::string(text), std::string("NAME  ") + c.tail) << c.speed << " " << c.bytes;
    }
}

TEST_F(Context, TotalsOnlyWhenMoreThanOneFileIsLeft) {
    z->call.progress = record_progress;
    port_set_line(2400, 8, 0, 1);
    set_batch_files_left(port_number(), 1);
    set_batch_bytes_left(port_number(), 100000);
    zm_report_totals(z->call);
    EXPECT_TRUE(reports.texts.empty());
    // Only the file count changes; the 100000 bytes set earlier still apply.
    set_batch_files_left(port_number(), 3);
    zm_report_totals(z->call);
    EXPECT_EQ(reports.texts, (std::vector<std::string>{
                                 "Total:  3 files  100000 bytes  estimated 7.7 minutes\r\n\r\n"}));
    // The counters belong to the port number, so they are cleared rather than left describing a
    // batch of three.
    set_batch_files_left(port_number(), 0);
    set_batch_bytes_left(port_number(), 0);
}

// The time-out is 307200 / speed in tenths of a second, held between 100 and 65535. 300 gives
// 1024, 3072 gives exactly 100, 9600 would give 32 and is raised to 100, and 2 would give 153600
// and is capped.
TEST_F(Context, TimeoutFromTheLineSpeed) {
    struct Case {
        uint16_t speed;
        uint16_t tenths;
    } cases[] = {{300, 1024}, {1200, 256}, {2400, 128}, {3072, 100},
                 {9600, 100}, {0, 100},    {2, 65535}};
    for (const Case& c : cases) {
        port_set_line(c.speed, 8, 0, 1);
        zm_set_timeout(z->call);
        EXPECT_EQ(z->call.rx_timeout, c.tenths) << c.speed;
    }
}

} // namespace
} // namespace zms
