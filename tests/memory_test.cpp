// Large buffers: aligned for huge pages and advised where the system offers them, zeroed when
// asked whatever the heap held before, and released by free.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "odq_internal.h"

namespace {

constexpr size_t k_mib = size_t(1) << 20;

bool huge_pages_offered() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    return std::getline(f, line) && line.find("[never]") == std::string::npos;
}

// The VmFlags of the mapping that holds address, from /proc/self/smaps; empty when not found.
std::string vm_flags_at(const void *address) {
    std::ifstream f("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const uintptr_t a = uintptr_t(address);
    while (std::getline(f, line)) {
        uintptr_t lo, hi;
        char dash;
        std::istringstream range(line);
        if (line.find("VmFlags:") == 0) {
            if (inside) return line;
        } else if (range >> std::hex >> lo >> dash >> hi && dash == '-') {
            inside = lo <= a && a < hi;
        }
    }
    return "";
}

TEST(LargeBlocks, StartOnAHugePageAndAskForHugePages) {
    const size_t size = 9 * k_mib + 123;
    uint8_t *block = odq::allocate_large(size, false);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(uintptr_t(block) % (2 * k_mib), 0u);
    std::memset(block, 0x5A, size);
    if (huge_pages_offered()) {
        EXPECT_NE(vm_flags_at(block + 4 * k_mib).find(" hg"), std::string::npos)
            << vm_flags_at(block + 4 * k_mib);
    }
    std::free(block);
}

TEST(LargeBlocks, ZeroedWhateverTheHeapHeld) {
    for (size_t size : {size_t(0), size_t(100), 3 * k_mib, 5 * k_mib + 7, 17 * k_mib}) {
        // A freed block of the same size, so that the next one is likely to be it.
        void *dirty = std::malloc(size ? size : 1);
        std::memset(dirty, 0xC3, size ? size : 1);
        std::free(dirty);
        uint8_t *block = odq::allocate_large(size, true);
        ASSERT_NE(block, nullptr) << size;
        size_t nonzero = 0;
        for (size_t i = 0; i < size; ++i) nonzero += block[i] != 0;
        EXPECT_EQ(nonzero, 0u) << size;
        std::free(block);
    }
}

}  // namespace
