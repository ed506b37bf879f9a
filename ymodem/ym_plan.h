// The block plan of a file: how many data blocks, and where each one starts and how long it is.
#pragma once
#include <cstdint>

struct YmPlan {
    uint32_t size;       // file size in bytes
    uint16_t block_size; // 128 or 1024
    uint32_t full;       // q: data blocks of 1024 bytes (1024-byte plans)
    uint32_t count;      // N: data blocks in all
};

YmPlan ym_plan_make(uint32_t size, bool use_1k_blocks);

struct YmPlanBlock {
    uint64_t offset;
    uint16_t length; // 128 or 1024
};
// Data block k, 1 <= k <= count.
YmPlanBlock ym_plan_block(const YmPlan& plan, uint32_t k);
