// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>

namespace pkv {

// Hands the memory the allocator keeps free back to the operating system: after a patch run its
// buffers, pools and threads are gone, but the C library keeps their pages for later allocations (one
// arena per thread that allocated), and the launcher then sits hidden for as long as the game runs.
// glibc's malloc_trim(0); nothing where the allocator has no such call.
void releaseFreeMemory();

// The process's resident memory in bytes, no value where it cannot be told.
std::optional<std::uint64_t> residentBytes();

}  // namespace pkv
