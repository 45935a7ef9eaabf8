// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "platform/Platform.h"
#include "platform/Processors.h"

namespace pkv {
namespace {

TEST(ProcessorsTest, TheSmallestKnownLimitCountsAndAQuotaIsRoundedUp) {
    struct Case {
        ProcessorLimits limits;
        int expected;
    } cases[] = {
        {{15, std::nullopt, std::nullopt}, 15},
        {{15, 2, std::nullopt}, 2},    // taskset -c 0,1
        {{15, std::nullopt, 2.0}, 2},  // a container limited to 2 CPUs
        {{15, 4, 1.5}, 2},             // half a processor's time still needs its thread
        {{2, 8, 32.0}, 2},             // limits above the machine change nothing
        {{0, std::nullopt, 0.2}, 1},   // unknown machine, a fifth of a processor
        {{0, std::nullopt, std::nullopt}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usableProcessors(c.limits), c.expected)
            << c.limits.machine << " " << c.limits.affinity.value_or(-1) << " " << c.limits.quota.value_or(-1);
    }
}

TEST(ProcessorsTest, ReadsCgroupQuotaAndPath) {
    EXPECT_EQ(cgroupCpuQuota("200000 100000\n"), 2.0);
    EXPECT_EQ(cgroupCpuQuota("50000 100000"), 0.5);
    EXPECT_EQ(cgroupCpuQuota("max 100000\n"), std::nullopt);
    EXPECT_EQ(cgroupCpuQuota("garbage"), std::nullopt);
    EXPECT_EQ(cgroupCpuQuota("100 0"), std::nullopt);

    EXPECT_EQ(cgroupV2Path("0::/user.slice/app.scope\n"), "/user.slice/app.scope");
    // A hybrid hierarchy lists the v1 controllers first.
    EXPECT_EQ(cgroupV2Path("12:cpu,cpuacct:/docker/abc\n0::/docker/abc\n"), "/docker/abc");
    EXPECT_EQ(cgroupV2Path("12:cpu,cpuacct:/docker/abc\n"), std::nullopt);
}

// The affinity mask is the calling thread's: a thread pinned to one processor counts one, whatever the
// machine has.
TEST(ProcessorsTest, TheAffinityMaskBoundsTheCount) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    int counted = 0;
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) counted = platform().processorCount();
    });
    pinned.join();
    EXPECT_EQ(counted, 1);
    EXPECT_LE(platform().processorCount(), CPU_COUNT(&mine));
}

}  // namespace
}  // namespace pkv
