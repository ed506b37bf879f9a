// Block plans: counts, lengths and file offsets of every data block.
#include <gtest/gtest.h>

#include <vector>

#include "ymodem/ym_plan.h"

namespace {

struct PlanCase {
    uint32_t size;
    bool one_k;
    std::vector<uint16_t> lengths; // of blocks 1..N in order
};

// GoogleTest finds this by argument lookup and uses it to show the parameter when a case fails.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.size << " bytes" << (c.one_k ? ", 1K blocks" : ", 128-byte blocks");
}

class BlockPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(BlockPlan, CountsLengthsAndContiguousOffsets) {
    const PlanCase& c = GetParam();
    YmPlan plan = ym_plan_make(c.size, c.one_k);
    // Fatal on purpose: a wrong count would make lengths[k - 1] below read out of range.
    ASSERT_EQ(plan.count, c.lengths.size());
    uint64_t offset = 0;
    for (uint32_t k = 1; k <= plan.count; k++) {
        YmPlanBlock b = ym_plan_block(plan, k);
        EXPECT_EQ(b.offset, offset) << "block " << k;
        EXPECT_EQ(b.length, c.lengths[k - 1]) << "block " << k;
        offset += b.length;
    }
    // The plan covers the file and its last block holds at least one file byte.
    EXPECT_GE(offset, c.size);
    // An empty file has no blocks, hence no last block to look at.
    if (plan.count != 0) {
        EXPECT_LT(ym_plan_block(plan, plan.count).offset, c.size);
    }
}

// Expands runs of (count, length): {{2, 1024}, {4, 128}} becomes two entries of 1024 followed by
// four of 128.
std::vector<uint16_t> of(std::initializer_list<std::pair<int, uint16_t>> runs) {
    std::vector<uint16_t> v;
    for (auto [n, len] : runs)
        v.insert(v.end(), n, len);
    return v;
}

// With 1K blocks the rest after the full ones decides. 2944 leaves 896, which goes out as seven
// blocks of 128; 2945 leaves 897 and gets a third block of 1024. 2500 leaves 452, hence four small
// blocks.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockPlan,
    ::testing::Values(PlanCase{2500, true, of({{2, 1024}, {4, 128}})},
                      PlanCase{3000, true, of({{3, 1024}})},
                      PlanCase{2944, true, of({{2, 1024}, {7, 128}})},
                      PlanCase{2945, true, of({{3, 1024}})}, PlanCase{1024, true, of({{1, 1024}})},
                      PlanCase{1000, true, of({{1, 1024}})}, PlanCase{100, true, of({{1, 128}})},
                      PlanCase{0, true, {}}, PlanCase{2500, false, of({{20, 128}})},
                      PlanCase{128, false, of({{1, 128}})}, PlanCase{0, false, {}}));

TEST(BlockPlan, LargestFileKeepsCountAndOffsetsWide) {
    const uint32_t size = 0xFFFFFFFFu; // 4 GiB - 1
    YmPlan one_k = ym_plan_make(size, true);
    EXPECT_EQ(one_k.count, 4194304u); // r = 1023 > 896: all blocks of 1024
    // 4194303 blocks come before it, and 4194303 * 1024 = 4294966272, so the last block holds 1023
    // file bytes.
    EXPECT_EQ(ym_plan_block(one_k, one_k.count).offset, uint64_t{size} - 1023);
    YmPlan small = ym_plan_make(size, false);
    EXPECT_EQ(small.count, 33554432u);
    EXPECT_EQ(ym_plan_block(small, small.count).offset, uint64_t{size} - 127);
    // Past 64 MiB, where 16-bit counts would wrap.
    YmPlan big = ym_plan_make(64u * 1024 * 1024 + 100, true);
    // 65536 full blocks and one of 128 for the last 100 bytes; a 16-bit count would come out as 1.
    EXPECT_EQ(big.count, 65536u + 1);
}

} // namespace
