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

// Keeps the C library to few allocator arenas for the whole process; called at start, before any other
// thread. glibc makes one arena per thread that allocates, up to eight per processor, and each keeps the
// free memory at its top for its next allocations: malloc_trim returns that of the main arena only, so
// after a patch run on a pool of threads per processor, megabytes per thread would stay for as long as
// the game runs. The launcher's threads allocate little at once, and share two arenas well.
// Nothing where the allocator has no such setting.
void limitAllocatorArenas();

// The process's resident memory in bytes, no value where it cannot be told.
std::optional<std::uint64_t> residentBytes();

}  // namespace pkv
