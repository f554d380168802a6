// Large buffers. A fresh block of voxels or payload costs a page fault per 4 KiB page, which
// at these sizes takes longer than an LZ4 decode of the same bytes; on a 2 MiB boundary with
// huge pages asked for, it takes one fault per 2 MiB. Where the system offers none, the
// advice fails and the block is an ordinary one. Every block is released by std::free.
#include "odq.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "odq_internal.h"

namespace {

constexpr size_t k_huge_page = size_t(2) << 20;
// Below this a block holds few huge pages and the heap's own blocks are as good.
constexpr size_t k_large_min = size_t(4) << 20;

// Only whole huge pages inside the block: the advice must not reach memory the block does
// not own.
void advise_huge_pages(void *block, size_t size) {
    uintptr_t begin = uintptr_t(block), end = begin + size;
    begin = (begin + k_huge_page - 1) & ~uintptr_t(k_huge_page - 1);
    end &= ~uintptr_t(k_huge_page - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

uint8_t *odq::allocate_large(size_t size, bool zeroed) {
    if (size == 0) size = 1;
    if (size < k_large_min)
        return static_cast<uint8_t *>(zeroed ? std::calloc(1, size) : std::malloc(size));
    void *block = nullptr;
    if (zeroed) {
        // calloc knows a fresh mapping is zero already and leaves its pages untouched;
        // aligning it would cost that knowledge, so only its aligned interior is advised.
        block = std::calloc(1, size);
    } else if (posix_memalign(&block, k_huge_page, size) != 0) {
        block = nullptr;
    }
    if (block) advise_huge_pages(block, size);
    return static_cast<uint8_t *>(block);
}
