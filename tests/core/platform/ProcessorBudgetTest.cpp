// SPDX-License-Identifier: Apache-2.0
// What a container or taskset leaves the process: processors and memory.
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/ProcessorBudget.h"

namespace pkv {
namespace {

// Checks how cgroup limit texts become byte counts, with no value for no limit, and that the
// processor count follows the affinity mask. The second test narrows the mask of the running
// thread, so it has to restore it for the tests after it.
TEST(ProcessorBudget, CgroupMemoryLimitsReadAsTheKernelWritesThem) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> limits = {
        {"max", std::nullopt},
        {"1073741824", 1ull << 30},
        {"9223372036854771712", std::nullopt},  // v1's "no limit"
        {"", std::nullopt},
    };
    for (const auto& [text, bytes] : limits) EXPECT_EQ(bytesOfLimit(text), bytes) << text;
}

TEST(ProcessorBudget, TheAffinityMaskBoundsTheProcessors) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    const unsigned before = usableProcessors();
    EXPECT_LE(before, static_cast<unsigned>(CPU_COUNT(&all)));
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    // The count must be worked out anew at each call: 1 under this mask, and the earlier number
    // once the full mask is back.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usableProcessors(), 1u);
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usableProcessors(), before);
    ASSERT_TRUE(usableMemory());
    EXPECT_GT(*usableMemory(), 0u);
}

}  // namespace
}  // namespace pkv
