// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pkv {

// What bounds the processors this process can use: the machine's, the affinity mask it was started with
// (`taskset`, a job object) and a CPU quota (a container's cgroup). Only known limits are set.
struct ProcessorLimits {
    int machine = 0;  // 0: unknown
    std::optional<int> affinity;
    std::optional<double> quota;  // in processors: 1.5 is one and a half processors' time
};

// The smallest known limit, a quota rounded up (half a processor still needs a thread), at least 1.
int usableProcessors(const ProcessorLimits& limits);

// A cgroup v2 "cpu.max" ("QUOTA PERIOD", or "max PERIOD" for none) as processors.
std::optional<double> cgroupCpuQuota(std::string_view cpuMax);

// The process's cgroup v2 path from /proc/self/cgroup (its "0::" line), e.g. "/user.slice/app.scope".
std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup);

}  // namespace pkv
