// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pkv {

// What the process may use of the machine, as a container or `taskset` sets it.

// The processors it may run on: the platform's processorCount() (the affinity mask, lowered to its
// cgroup's CPU quota), at least 1.
unsigned usableProcessors();

// The memory it may use: the machine's physical memory, lowered to its cgroup's memory limit when there
// is a lower one. No value when not even the physical memory can be read.
std::optional<std::uint64_t> usableMemory();

// The reader behind it, over the text of the cgroup file (for tests): cgroup v2 "memory.max" ("max" or bytes) or v1
// "memory.limit_in_bytes"; no value for no limit.
std::optional<std::uint64_t> bytesOfLimit(const std::string& memoryMax);

}  // namespace pkv
