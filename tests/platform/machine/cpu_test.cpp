// The interrupt flag: delivery only while it is set, handlers run with it clear, no nesting of
// a level that is in service.
#include <string>

#include "core_fixture.h"
#include "platform/machine/io.h"

namespace {

int depth = 0;
int max_depth = 0;
int calls = 0;
std::string trace;

void enter() {
    ++calls;
    ++depth;
    if (depth > max_depth) max_depth = depth;
}

class CpuTest : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        depth = max_depth = calls = 0;
        trace.clear();
        io_out(0x21, 0x00);
    }
};

void counting_irq3() {
    enter();
    EXPECT_FALSE(cpu_interrupts_enabled());
    pic_set_level(3, 0, false);
    io_out(0x20, 0x63);
    --depth;
}

TEST_F(CpuTest, DeliversOnlyWhenTheFlagIsSet) {
    vectors_set(11, counting_irq3);
    cpu_disable();
    pic_set_level(3, 0, true);
    cpu_disable();
    cpu_restore(cpu_save_disable()); // a saved clear flag restores clear: no delivery
    platform_service();              // the flag is clear: the idle side does not deliver either
    EXPECT_EQ(calls, 0);
    cpu_enable();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(cpu_interrupts_enabled());
}

TEST_F(CpuTest, RestoringASetFlagDelivers) {
    vectors_set(11, counting_irq3);
    CpuFlags saved = cpu_save_disable();
    EXPECT_EQ(saved & CPU_IF, CPU_IF);
    EXPECT_FALSE(cpu_interrupts_enabled());
    pic_set_level(3, 0, true);
    EXPECT_EQ(calls, 0);
    cpu_restore(saved);
    EXPECT_EQ(calls, 1);
}

TEST_F(CpuTest, AnInServiceLevelNeverNestsInItself) {
    // The handler turns interrupts on while its source is still high and it has not sent EOI.
    vectors_set(11, [] {
        enter();
        cpu_enable();
        cpu_enable();
        cpu_disable();
        pic_set_level(3, 0, false);
        io_out(0x20, 0x63);
        --depth;
    });
    cpu_disable();
    pic_set_level(3, 0, true);
    cpu_enable();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(max_depth, 1);
}

TEST_F(CpuTest, AHigherLevelNestsInsideALowerOne) {
    vectors_set(8, [] {
        trace += "0";
        io_out(0x20, 0x20);
    });
    vectors_set(12, [] {
        trace += "<4";
        pic_pulse(0);
        cpu_enable(); // the tick is above level 4: it comes in here
        cpu_disable();
        trace += "4>";
        pic_set_level(4, 0, false);
        io_out(0x20, 0x64);
    });
    cpu_disable();
    pic_set_level(4, 0, true);
    cpu_enable();
    EXPECT_EQ(trace, "<404>");
}

TEST_F(CpuTest, HandlerReturnRestoresTheFlagWithoutLosingLaterRequests) {
    // Level 4 rises while level 3's handler runs with the flag clear: it follows right after.
    vectors_set(11, [] {
        trace += "3";
        pic_set_level(4, 0, true);
        pic_set_level(3, 0, false);
        io_out(0x20, 0x63);
    });
    vectors_set(12, [] {
        trace += "4";
        pic_set_level(4, 0, false);
        io_out(0x20, 0x64);
    });
    cpu_disable();
    pic_set_level(3, 0, true);
    cpu_enable();
    EXPECT_EQ(trace, "34");
    EXPECT_TRUE(cpu_interrupts_enabled());
}

TEST_F(CpuTest, InvokeRunsTheHandlerWithTheFlagClear) {
    static bool seen_enabled = true;
    vectors_set(0x60, [] { seen_enabled = cpu_interrupts_enabled(); });
    vectors_invoke(0x60);
    EXPECT_FALSE(seen_enabled);
    EXPECT_TRUE(cpu_interrupts_enabled());
    cpu_disable();
    vectors_invoke(0x60);
    EXPECT_FALSE(cpu_interrupts_enabled());
    cpu_enable();
}

} // namespace
