// SPDX-License-Identifier: Apache-2.0
#include "platform/Memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <unistd.h>

#include <fstream>
#endif

namespace pkv {

// Wraps two glibc allocator calls and a Linux /proc read; elsewhere the first two do nothing and
// the third gives no value.
void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void limitAllocatorArenas() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

std::optional<std::uint64_t> residentBytes() {
#if defined(__linux__)
    // statm: total and resident pages.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t total = 0, resident = 0;
    // Both fields count pages, so 500 resident pages of 4096 bytes give 2048000 bytes.
    if (statm >> total >> resident) return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
#endif
    return std::nullopt;
}

}  // namespace pkv
