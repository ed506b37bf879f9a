// Misuse of the port service ends the program with its message on standard error and exit code
// 3, and the exit hook still puts every installed port and its vector back.
#include "platform/dos/dos.h"
#include "platform/host/host.h"
#include "serial_fixture.h"

namespace {

InterruptHandler vector_found;
uint8_t mask_found;

// What a child takes out of sight stays reachable here, so the leak check at exit is quiet.
TaskPortRecord* volatile records_set_aside;
void* volatile heap_taken[512];

// As if the calling task had never installed a port.
void forget_records() {
    records_set_aside = port_records;
    port_records = nullptr;
}

// Takes the whole bounded heap.
void take_the_heap() {
    int n = 0;
    for (void* p; n < 512 && (p = mem_alloc(60000)) != nullptr;)
        heap_taken[n++] = p;
    for (void* p; n < 512 && (p = mem_alloc(1000)) != nullptr;)
        heap_taken[n++] = p;
    // Record-sized pieces last (its size differs between machines): less than a record is left.
    for (void* p; n < 512 && (p = mem_alloc(sizeof(TaskPortRecord))) != nullptr;)
        heap_taken[n++] = p;
}

// Runs after the exit hook: says whether the port and its vector are back.
void report() {
    bool vector_back = vectors_get(0x0C) == vector_found;
    bool mask_back = pic_mask() == mask_found;
    bool uart_quiet = reg(COM1, 1) == 0x00 && (reg(COM1, 4) & 0x08) == 0;
    std::fprintf(stderr, " vector=%s mask=%s uart=%s", vector_back ? "back" : "hooked",
                 mask_back ? "back" : "changed", uart_quiet ? "back" : "live");
}

class FatalTest : public SerialTest {
  protected:
    void SetUp() override {
        SerialTest::SetUp();
        vector_found = vectors_get(0x0C);
        mask_found = pic_mask();
    }
    static void arm_report() { host_add_restorer({report, nullptr}); }
};

TEST_F(FatalTest, InstallingAnInstalledPortStops) {
    EXPECT_EXIT(
        {
            arm_report();
            port_install(0, 1024, 1024);
            port_install(0, 1024, 1024);
        },
        ::testing::ExitedWithCode(3),
        "\r\nPort already installed\r\n vector=back mask=back uart=back");
}

TEST_F(FatalTest, UninstallingAPortNotInstalledStops) {
    EXPECT_EXIT(
        {
            arm_report();
            port_install(0, 1024, 1024);
            port_uninstall(2);
        },
        ::testing::ExitedWithCode(3), "\r\nPort not installed\r\n vector=back mask=back uart=back");
}

struct Operation {
    const char* name;
    void (*run)();
};

void PrintTo(const Operation& o, std::ostream* os) {
    *os << o.name;
}

class NoCurrentPortTest : public FatalTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(NoCurrentPortTest, OperationWithoutOneStops) {
    EXPECT_EXIT(
        {
            forget_records();
            GetParam().run();
        },
        ::testing::ExitedWithCode(3), "\r\nAttempted operation without a current port\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, NoCurrentPortTest,
    ::testing::Values(Operation{"port_get_byte", [] { port_get_byte(); }},
                      Operation{"port_put_byte", [] { port_put_byte('x'); }},
                      Operation{"port_rx_ready", [] { port_rx_ready(); }},
                      Operation{"port_carrier", [] { port_carrier(); }},
                      Operation{"port_set_line", [] { port_set_line(9600, 8, 0, 1); }},
                      Operation{"port_set_flow", [] { port_set_flow(1); }},
                      Operation{"port_send_break", [] { port_send_break(); }},
                      Operation{"port_baud", [] { port_baud(); }},
                      Operation{"port_find_record", [] { port_find_record(true); }},
                      Operation{"port_put_bytes", [] { port_put_bytes(nullptr, 0); }}),
    [](const ::testing::TestParamInfo<Operation>& param_info) {
        return std::string(param_info.param.name);
    });

TEST_F(FatalTest, NoMemoryForTheCurrentPortRecordStops) {
    EXPECT_EXIT(
        {
            arm_report();
            forget_records();
            take_the_heap();
            port_install(0, 1024, 1024);
        },
        ::testing::ExitedWithCode(3), "\r\nNo memory for port record\r\n vector=back mask=back");
}

TEST_F(FatalTest, TheExitHookPutsEveryInstalledPortBack) {
    attach_com3();
    EXPECT_EXIT(
        {
            arm_report();
            port_install(0, 1024, 1024);
            port_install(2, 1024, 1024);
            // Ending from inside a port operation: the lock is held.
            port_lock = 0;
            dos_exit(5);
        },
        ::testing::ExitedWithCode(5), "vector=back mask=back uart=back");
}

} // namespace
