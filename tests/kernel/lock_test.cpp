// The one task, the system lock, flags and the locked heap.
#include <cstdint>
#include <vector>

#include "kernel_fixture.h"

namespace {

// Checks the single task record, the flags, the system lock and the heap on the kernel fixture.
// The wait on a flag set by a timer callback runs in a child under the watchdog; the other tests
// run in the test process and give back the locks and blocks they take, since start-up is not
// repeated between tests.
class LockTest : public KernelTest {};

TEST_F(LockTest, OneTaskYieldReturnsAndStaysTheMainTask) {
    TaskRecord* me = current_task;
    ASSERT_NE(me, nullptr);
    task_yield();
    EXPECT_EQ(current_task, me);
    EXPECT_EQ(me->next, me) << "a list of one";
    EXPECT_EQ(me->state, 0);
    ASSERT_NE(me->exit_routine, nullptr);
    me->exit_routine();
}

TEST_F(LockTest, FlagOperations) {
    volatile uint8_t flag = 1;
    // The take returns the old value and clears the flag, so a second take sees 0.
    EXPECT_EQ(flag_take(&flag), 1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(flag_take(&flag), 0);
    EXPECT_EQ(flag, 0);
    flag_set(&flag);
    EXPECT_EQ(flag, 1);
    // The flag is already 1, so the wait returns at once and consumes it.
    flag_wait(&flag);
    EXPECT_EQ(flag, 0);
}

TEST_F(LockTest, SystemLockTakesAndGivesBack) {
    EXPECT_EQ(sys_lock_is_free(), 1);
    sys_lock();
    EXPECT_EQ(sys_lock_is_free(), 0);
    sys_unlock();
    EXPECT_EQ(sys_lock_is_free(), 1);
    sys_lock();
    sys_unlock();
    EXPECT_EQ(sys_lock_is_free(), 1);
    sched_lock();
    sched_unlock();
}

// At namespace scope because the captureless timer callback must reach it.
volatile uint8_t event = 0;
TimerHandle event_timer = nullptr;

// A flag set from a timer callback: flag_wait gets there only by yielding, so the tick runs.
TEST_F(LockTest, FlagWaitYieldsUntilAnInterruptSetsTheFlag) {
    EXPECT_EXIT(
        {
            install_watchdog(1000);
            event = 0;
            event_timer = timer_alloc();
            timer_on_expiry(event_timer, [] { flag_set(&event); });
            timer_set(event_timer, 10);
            uint32_t before = tick_bios_count();
            flag_wait(&event);
            std::_Exit(tick_bios_count() - before == 18 && event == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LockTest, HeapExhaustionReturnsNullWithTheLockFree) {
    std::vector<void*> blocks;
    void* p = nullptr;
    // Two more than can fit, so an allocator that never fails ends the loop with p non-null and
    // fails the check below.
    const size_t bound = MEM_HEAP_BYTES / 65535 + 2;
    while (blocks.size() < bound && (p = mem_alloc(65535)) != nullptr) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        static_cast<unsigned char*>(p)[65534] = 0xAA; // the whole block is usable
        blocks.push_back(p);
    }
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(blocks.size(), MEM_HEAP_BYTES / 65535);
    EXPECT_EQ(sys_lock_is_free(), 1);
    // One freed block must be enough for another request of the same size.
    mem_free(blocks.back());
    blocks.pop_back();
    void* again = mem_alloc(65535);
    EXPECT_NE(again, nullptr) << "freed space is usable again";
    blocks.push_back(again);
    for (void* b : blocks)
        mem_free(b);
    EXPECT_EQ(sys_lock_is_free(), 1);
    mem_free(nullptr);
}

} // namespace
