// The idle call: it services devices and the tick, sleeps instead of spinning, wakes on a ready
// descriptor, and on the virtual clock moves time only when there is nothing else to do.
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "core_fixture.h"

namespace {

// Tests the idle call with a pipe acting as the device: a write to one end becomes input that the
// registered callbacks poll for and drain. Two tests use the real clock and measure elapsed time,
// since they check sleeping and waking. The others use the virtual clock, where time can be
// compared exactly. The device registers its own address, so it must stay in place until it is
// unregistered.
struct PipeDevice {
    int fds[2] = {-1, -1};
    int bytes = 0;
    int services = 0;
    PipeDevice() {
        EXPECT_EQ(pipe(fds), 0);
        // The service callback reads until nothing is left; on a blocking descriptor that last
        // read would hang the test.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~PipeDevice() {
        // Unregister before closing, so that no callback can use a closed descriptor or a
        // destroyed object.
        idle_unregister(this);
        close(fds[0]);
        close(fds[1]);
    }
    void enroll() {
        idle_register(IdleDevice{[](void* ctx) {
                                     auto* d = static_cast<PipeDevice*>(ctx);
                                     ++d->services;
                                     char c;
                                     bool moved = false;
                                     while (read(d->fds[0], &c, 1) == 1) {
                                         ++d->bytes;
                                         moved = true;
                                     }
                                     // Tells the idle call whether bytes moved; on the virtual
                                     // clock that decides whether time advances.
                                     return moved;
                                 },
                                 [](void* ctx, int* poll_fds, short* events, int max) {
                                     // Without room for a descriptor, nothing is written to the
                                     // arrays.
                                     if (max < 1) return 0;
                                     poll_fds[0] = static_cast<PipeDevice*>(ctx)->fds[0];
                                     events[0] = POLLIN;
                                     return 1;
                                 },
                                 this});
    }
};

using clock_type = std::chrono::steady_clock;

class IdleTest : public CoreTest {};

TEST_F(IdleTest, SleepsUntilTheTickInsteadOfSpinning) {
    clock_use_virtual(false);
    tick_reset();
    std::clock_t cpu0 = std::clock();
    auto t0 = clock_type::now();
    // Six sleeps of about 55 ms each give about six ticks; the bounds leave one either way.
    for (int i = 0; i < 6; ++i)
        platform_idle();
    double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    EXPECT_GE(tick_bios_count(), 5u);
    EXPECT_LE(tick_bios_count(), 7u);
    EXPECT_GE(wall, 5 * TICK_NS / 1e9);
    EXPECT_LT(cpu, wall / 4) << "idle must block in poll, not spin";
}

TEST_F(IdleTest, WakesWhenADescriptorBecomesReady) {
    clock_use_virtual(false);
    PipeDevice dev;
    dev.enroll();
    platform_idle(); // align to a tick so the next sleep would last a whole period
    tick_reset();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(write(dev.fds[1], "x", 1), 1);
    });
    auto t0 = clock_type::now();
    platform_idle();
    double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
    // Join while dev is still alive, because the thread uses its descriptor by reference.
    writer.join();
    EXPECT_EQ(dev.bytes, 1);
    // 0.8 of a period is about 44 ms, well above the writer's 5 ms delay yet short of the next
    // tick.
    EXPECT_LT(wall, 0.8 * TICK_NS / 1e9) << "woke by the tick, not by the descriptor";
    EXPECT_EQ(tick_bios_count(), 0u);
}

TEST_F(IdleTest, VirtualTimeMovesOneTickOnlyWhenNothingElseDid) {
    PipeDevice dev;
    dev.enroll();
    EXPECT_EQ(write(dev.fds[1], "ab", 2), 2);
    platform_idle();
    EXPECT_EQ(dev.bytes, 2);
    EXPECT_EQ(clock_now_ns(), 0u) << "bytes moved: no time passes";
    platform_idle();
    EXPECT_EQ(clock_now_ns(), TICK_NS);
    EXPECT_EQ(tick_bios_count(), 1u);
    // With advancing off, an idle call that finds no work leaves the clock at the one tick already
    // reached.
    idle_virtual_advance(false);
    platform_idle();
    EXPECT_EQ(clock_now_ns(), TICK_NS);
    idle_virtual_advance(true);
}

TEST_F(IdleTest, ServiceNeverSleepsAndUnregisteredDevicesAreLeftAlone) {
    PipeDevice dev;
    dev.enroll();
    platform_service();
    EXPECT_EQ(dev.services, 1);
    EXPECT_EQ(clock_now_ns(), 0u);
    // The destructor unregisters the device again, so a second removal must do no harm.
    idle_unregister(&dev);
    platform_idle();
    EXPECT_EQ(dev.services, 1);
}

} // namespace
