// Block plans: 1024-byte blocks while whole ones fit, then 128-byte blocks for the tail unless
// the tail needs all eight of them anyway.
#include "ymodem/ym_plan.h"

YmPlan ym_plan_make(uint32_t size, bool use_1k_blocks) {
    YmPlan p{size, static_cast<uint16_t>(use_1k_blocks ? 1024 : 128), 0, 0};
    if (!use_1k_blocks) {
        p.count = size / 128 + (size % 128 != 0 ? 1 : 0);
        return p;
    }
    uint32_t q = size / 1024;
    uint32_t r = size % 1024;
    if (r > 896) {
        p.full = q + 1;
        p.count = q + 1;
    } else {
        p.full = q;
        p.count = q + r / 128 + (r % 128 != 0 ? 1 : 0);
    }
    return p;
}

YmPlanBlock ym_plan_block(const YmPlan& p, uint32_t k) {
    if (p.block_size == 128) return {uint64_t{k - 1} * 128, 128};
    if (k <= p.full) return {uint64_t{k - 1} * 1024, 1024};
    return {uint64_t{p.full} * 1024 + uint64_t{k - 1 - p.full} * 128, 128};
}
