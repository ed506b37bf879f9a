// The far heap: malloc under the system lock, with the PC's bounded size.
#include <cstddef>
#include <cstdlib>

#include "kernel/kernel.h"

namespace {

// Each block carries its size in front, aligned for any object.
struct alignas(std::max_align_t) BlockHeader {
    uint32_t size;
};

uint32_t heap_used = 0;

} // namespace

void* mem_alloc(uint16_t size) {
    sys_lock();
    void* result = nullptr;
    if (heap_used + size <= MEM_HEAP_BYTES) {
        auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
        if (header != nullptr) {
            header->size = size;
            heap_used += size;
            result = header + 1;
        }
    }
    sys_unlock();
    return result;
}

void mem_free(void* block) {
    if (block == nullptr) return;
    sys_lock();
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    heap_used -= header->size;
    std::free(header);
    sys_unlock();
}
