// The per-task options record, the preset rows, the error texts, and the error exits taken
// before any transfer (no record, no timers).
#include "common/child.h"
#include "engine_fixture.h"
#include "kernel/timer.h"

namespace {

std::vector<uint16_t> words(const YmodemOptions& o) {
    return {o.filename_exchange, o.use_1k_blocks, o.streaming,
            o.numbered_acks,     o.window,        o.header_kind};
}

TEST(YmOptions, PresetRows) {
    const std::vector<std::vector<uint16_t>> rows = {
        {0, 0, 0, 0, 4, 0}, {0, 1, 0, 0, 4, 0}, {1, 0, 0, 0, 4, 0}, {1, 0, 0, 0, 4, 2},
        {0, 1, 0, 0, 0, 1}, {0, 1, 1, 0, 0, 0}, {0, 1, 1, 0, 0, 1}, {0, 0, 0, 1, 0, 3}};
    for (int i = 0; i < YM_PRESET_COUNT; i++)
        EXPECT_EQ(words(ym_presets[i]), rows[i]) << i;
}

// A fresh process: the task has no record until it asks for one.
TEST(YmOptions, FirstRequestCreatesTheRecordOnce) {
    int code = run_in_child([] {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 10;
        uart_reset();
        uart_attach_fds(0, sv[0], sv[0]);
        if (port_install(0, 1024, 1024) != 1) return 11;
        // The task's record as a fresh task has it (the test process may have made one before).
        port_find_record(true)->engine_slot_a = nullptr;
        YmodemOptions* a = ym_options();
        if (a == nullptr) return 13;
        if (words(*a) != std::vector<uint16_t>{0, 0, 0, 0, 4, 0}) return 14;
        if (port_find_record(true)->engine_slot_a != a) return 15;
        *a = ym_presets[YM_PRESET_YMODEM_G];
        YmodemOptions* b = ym_options();
        if (b != a) return 16;
        if (words(*b) != std::vector<uint16_t>{0, 1, 1, 0, 0, 1}) return 17;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// Without a record (the heap is exhausted) both entry points take the error exit with a clear
// text, the cancel sequence included, and leave the port as they found it.
TEST(YmOptions, NoRecordIsAClearErrorExit) {
    int code = run_in_child([] {
        clock_use_virtual(true);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 10;
        uart_reset();
        uart_attach_fds(0, sv[0], sv[0]);
        if (port_install(0, 1024, 1024) != 1) return 11;
        port_find_record(true)->engine_slot_a = nullptr;
        port_swap_format(0x1A);
        port_set_flow(0x07);
        while (mem_alloc(4096) != nullptr) {
        }
        while (mem_alloc(1) != nullptr) {
        }
        for (int side = 0; side < 2; side++) {
            report_log = ReportLog{};
            uint16_t r =
                side == 0 ? ym_send_file("x", record_progress) : ym_receive("", record_progress);
            if (r != 0) return 20;
            if (report_log.reports !=
                std::vector<Report>{{0, "No memory for the options record", 254}})
                return 21;
            if (port_swap_format(0x1A) != 0x1A || port_flow_state() != 0x07) return 22;
        }
        // Both cancel sequences reach the other end.
        Bytes got;
        for (int i = 0; i < 2000 && got.size() < 20; i++) {
            task_yield();
            uint8_t buf[64];
            ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        Bytes want = cancel_sequence();
        Bytes c = cancel_sequence();
        want.insert(want.end(), c.begin(), c.end());
        return got == want ? 0 : 23;
    });
    EXPECT_EQ(code, 0);
}

TEST(YmOptions, ErrorTexts) {
    const std::vector<std::pair<uint16_t, const char*>> texts = {
        {0, "Unable to find/open file"},
        {1, "Lost carrier"},
        {2, "Cancelled by operator"},
        {3, "Cancelled by remote"},
        {4, "Time-out"},
        {5, "Too many errors"},
        {6, "Disk I/O error"},
        {7, "Write error"},
        {8, "Write error (disk full?)"},
        {254, "No memory for the options record"},
        {255, "No free timer handles"}};
    for (auto [code, text] : texts)
        EXPECT_STREQ(ym_error_text(code), text) << code;
}

TEST(YmOptions, CompletionIsToldByItsTextNotTheValue) {
    EXPECT_TRUE(ym_is_completion(0, "End of file", 1));
    EXPECT_FALSE(ym_is_completion(0, "Lost carrier", 1)); // code 1 equals the success value
    EXPECT_FALSE(ym_is_completion(1, "End of file", 1));
}

using NoTimers = EngineTest;

TEST_F(NoTimers, BothSidesReportNoFreeTimerHandles) {
    use_row(YM_PRESET_YMODEM_G);
    write_file("a.txt", "a");
    std::vector<TimerHandle> taken;
    for (TimerHandle t = timer_alloc(); t != nullptr; t = timer_alloc())
        taken.push_back(t);
    // One left: the sender needs two, the receiver three.
    timer_free(taken.back());
    taken.pop_back();
    EXPECT_EQ(ym_send_file("a.txt", record_progress), 0);
    EXPECT_EQ(ym_receive("", record_progress), 0);
    EXPECT_EQ(reports(), (std::vector<Report>{{0, "No free timer handles", 255},
                                              {0, "No free timer handles", 255}}));
    // The timers taken before the failure were given back.
    TimerHandle t = timer_alloc();
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(timer_alloc(), nullptr);
    timer_free(t);
    for (TimerHandle h : taken)
        timer_free(h);
    settle_wire(20);
    EXPECT_EQ(wire().size(), 20u);
}

} // namespace
