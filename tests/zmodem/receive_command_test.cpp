// Remote commands: the default handler runs no command text; "rz" starts a nested receive that
// leaves the outer call as it found it.
#include <climits>
#include <unistd.h>

#include "kernel/timer.h"
#include "platform/host/clock.h"
#include "receive_fixture.h"

namespace {

void send_command(ScriptedSender& peer, std::string_view text, uint8_t zf0 = 0) {
    peer.bin_header_flags(H_ZCOMMAND, zf0, 0, 0, 0);
    peer.data(text, END_CRCW);
}

int free_timers() {
    std::vector<TimerHandle> taken;
    while (TimerHandle t = timer_alloc())
        taken.push_back(t);
    for (TimerHandle t : taken)
        timer_free(t);
    return static_cast<int>(taken.size());
}

// What the outer call holds around the handler.
struct OuterState {
    std::string path;
    uint16_t prefix_end;
    uint8_t zrinit_type;
    uint16_t rx_timeout;
    uint8_t abort_requested;
    uint8_t* transfer_buffer;
    TimerHandle timer;
    uint16_t file_handle;
    ProgressFn progress;
    bool operator==(const OuterState&) const = default;
};

OuterState outer_state() {
    ZmodemContext* c = zm_context();
    return {c->call.path,       c->call.prefix_end,      c->call.zrinit_type,
            c->call.rx_timeout, c->call.abort_requested, c->call.transfer_buffer,
            c->call.timer,      c->call.file_handle,     c->call.progress};
}

struct HandlerLog {
    std::vector<std::string> texts;
    std::vector<size_t> texts_reported; // progress texts reported when it ran
    std::vector<size_t> headers_seen;   // headers the peer had seen when it ran
    bool outer_restored = true;
    uint16_t answer = 0;
    ScriptedSender* peer = nullptr;
    bool call_default = false;
};
HandlerLog handler_log;

uint16_t logging_handler(const char* text) {
    handler_log.texts.emplace_back(text);
    handler_log.texts_reported.push_back(progress_texts.size());
    handler_log.headers_seen.push_back(handler_log.peer->headers.size());
    if (handler_log.call_default) {
        OuterState before = outer_state();
        zm_default_command_handler(text);
        if (!(outer_state() == before)) handler_log.outer_restored = false;
    }
    return handler_log.answer;
}

class CommandTest : public ReceiveTest {
  protected:
    void SetUp() override {
        ReceiveTest::SetUp();
        handler_log = HandlerLog{};
        handler_log.peer = peer.get();
        if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
        // The nested receive writes to the current directory.
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        if (cwd[0] && chdir(cwd) != 0) ADD_FAILURE() << "cannot return to " << cwd;
        ReceiveTest::TearDown();
    }
    // The sender of an "rz" command: the command on the first ZRINIT, then the usual sender of
    // nested.bin holding `content`.
    void script_nested(const std::string& content) {
        script_batch({{"nested.bin", content, 1600000000}});
        answer(H_ZRINIT, [this](const PeerHeader& h) {
            if (headers_of(H_ZRINIT).size() != 1) return usual_answer(h);
            send_command(*peer, std::string("rz\0", 3));
        });
    }
    // A sender of one command on every ZRINIT; ZFIN once the command is completed.
    void script_command(const std::string& text, uint8_t zf0 = 0) {
        script_batch({});
        answer(H_ZRINIT, [this, text, zf0](const PeerHeader&) { send_command(*peer, text, zf0); });
        answer(H_ZCOMPL, [this](const PeerHeader&) { peer->bin_header(H_ZFIN); });
    }
    char cwd[PATH_MAX] = {};
};

} // namespace

// "rz" receives the batch that follows into the current directory before the command's own batch
// ends; the outer call's buffer, timer, file, progress and path are its own again afterwards.
TEST_F(CommandTest, RzStartsANestedBatchAndRestoresTheOuterCall) {
    options->command_handler = logging_handler;
    handler_log.call_default = true;
    const std::string content(5000, 'r');
    script_nested(content);
    answer(H_ZCOMPL, [this](const PeerHeader&) { peer->bin_header(H_ZFIN); });
    int timers = free_timers();
    EXPECT_EQ(receive_once(), 0);
    EXPECT_EQ(read_file("nested.bin"), content);
    EXPECT_TRUE(handler_log.outer_restored);
    auto compl_headers = headers_of(H_ZCOMPL);
    ASSERT_EQ(compl_headers.size(), 1u);
    EXPECT_EQ(compl_headers[0].position(), 0u);
    // The nested batch and the command's batch each end with their own exchange.
    EXPECT_EQ(headers_of(H_ZFIN).size(), 2u);
    EXPECT_EQ(std::count(progress_texts.begin(), progress_texts.end(), "Done\r\n"), 2);
    EXPECT_EQ(context->call.transfer_buffer, nullptr);
    EXPECT_EQ(context->call.timer, nullptr);
    EXPECT_EQ(context->call.file_handle, ZM_FILE_NONE);
    EXPECT_EQ(free_timers(), timers);
}

// The nested receive inside the sandbox of a receiving run: it runs no program and writes only
// where the outer batch would.
TEST_F(CommandTest, RzInsideTheSandboxReceivesTheNestedBatch) {
    if (!can_restrict()) GTEST_SKIP() << "the kernel or the build lacks a piece of the sandbox";
    const std::string content(5000, 'n');
    script_nested(content);
    answer(H_ZCOMPL, [this](const PeerHeader&) { peer->bin_header(H_ZFIN); });
    EXPECT_EQ(restricted([&] { return receive_once() == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(read_file("nested.bin"), content);
}

// A peer that goes quiet once its nested batch has ended, answering neither ZCOMPL nor ZFIN: the
// command's batch ends after one wait for a header and the closing exchange's three tries, as the
// end of any batch would, not after twenty ZCOMPL headers.
TEST_F(CommandTest, QuietPeerAfterANestedBatchEndsWithinTheUsualTimeOuts) {
    const std::string content(3000, 'q');
    script_nested(content);
    answer(H_ZFIN, [this](const PeerHeader&) {
        peer->raw("OO");
        fall_silent();
    });
    uint64_t start = clock_now_ns();
    EXPECT_EQ(receive_once(), 0);
    double seconds = static_cast<double>(clock_now_ns() - start) / 1e9;
    EXPECT_EQ(read_file("nested.bin"), content);
    EXPECT_EQ(headers_of(H_ZCOMPL).size(), 1u);
    EXPECT_EQ(headers_of(H_ZFIN).size(), 4u); // the nested batch's answer, then three tries
    // One header wait of 10 s and three tries of 10 s each, beside the nested batch itself.
    EXPECT_LT(seconds, 45.0);
    EXPECT_GT(seconds, 35.0);
}

// Any other text is answered as completed and nothing else happens.
TEST_F(CommandTest, OtherCommandTextsRunNothing) {
    const std::string command = "touch " + dir + "/ran; sz /etc/passwd";
    script_command(command + std::string(1, '\0'));
    EXPECT_EQ(receive_once(), 0);
    EXPECT_TRUE(dir_entries().empty());
    auto compl_headers = headers_of(H_ZCOMPL);
    ASSERT_EQ(compl_headers.size(), 1u);
    EXPECT_EQ(compl_headers[0].position(), 0u);
    EXPECT_EQ(headers_of(H_ZRINIT).size(), 1u);
    EXPECT_EQ(progress_texts.back(), "Done\r\n");
}

// With ZF0 = 1 the command is confirmed with 0 and run only after the closing exchange; without
// it, the handler runs first and its answer travels in ZCOMPL.
TEST_F(CommandTest, AcknowledgeFirstRunsTheHandlerAfterDone) {
    for (uint8_t ack_first : std::initializer_list<uint8_t>{0, 1}) {
        SCOPED_TRACE(int(ack_first));
        TearDown();
        SetUp();
        options->command_handler = logging_handler;
        handler_log.answer = 0x1234;
        script_command(std::string("do it\0", 6), ack_first);
        EXPECT_EQ(receive_once(), 0);
        ASSERT_EQ(handler_log.texts, std::vector<std::string>{"do it"});
        auto compl_headers = headers_of(H_ZCOMPL);
        ASSERT_EQ(compl_headers.size(), 1u);
        size_t done = reported_index("Done\r\n");
        ASSERT_NE(done, std::string::npos);
        if (ack_first) {
            EXPECT_EQ(compl_headers[0].position(), 0u);
            EXPECT_GT(handler_log.texts_reported[0], done);
        } else {
            EXPECT_EQ(compl_headers[0].position(), 0x1234u);
            EXPECT_LT(handler_log.texts_reported[0], done);
            EXPECT_EQ(handler_log.headers_seen[0], 1u); // only the ZRINIT so far
        }
    }
}

// A damaged command text is refused with ZNAK; the repeat is taken only as far as it arrived,
// however much the buffer held before.
TEST_F(CommandTest, CommandTextIsBoundedByWhatArrived) {
    options->command_handler = logging_handler;
    int nak = 0;
    // A refused offer leaves a long text in the buffer.
    script_batch({{std::string(300, 'q'), std::string(10, 'c'), 1600000000}});
    answer(H_ZSKIP, [this](const PeerHeader&) {
        peer->bin_header_flags(H_ZCOMMAND, 0, 0, 0, 0);
        peer->raw("hi\x18kABCD"); // a bad CRC
    });
    answer(H_ZNAK, [&](const PeerHeader&) {
        if (nak++ == 0) send_command(*peer, "hi"); // no NUL of its own
    });
    answer(H_ZCOMPL, [this](const PeerHeader&) { peer->bin_header(H_ZFIN); });
    EXPECT_EQ(receive_once(), 0);
    EXPECT_EQ(nak, 1);
    EXPECT_EQ(handler_log.texts, std::vector<std::string>{"hi"});
}

// An "rz" inside the nested batch does not nest again.
TEST_F(CommandTest, NestedReceiveDoesNotNestFurther) {
    script_command(std::string("rz\0", 3));
    int timers = free_timers();
    EXPECT_EQ(receive_once(), 0);
    EXPECT_EQ(headers_of(H_ZRINIT).size(), 2u);
    EXPECT_EQ(headers_of(H_ZCOMPL).size(), 2u);
    EXPECT_FALSE(reported("No free timer handles\r\n"));
    EXPECT_EQ(free_timers(), timers);
}
