// SPDX-License-Identifier: Apache-2.0
#include "platform/Processors.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace pkv {

// Reduces the known limits to one processor count and parses the cgroup texts that the quota comes
// from. Nothing here reads a file: the caller passes the text in, and text that does not fit
// yields no value.
int usableProcessors(const ProcessorLimits& limits) {
    int n = limits.machine > 0 ? limits.machine : 1;
    if (limits.affinity && *limits.affinity > 0) n = std::min(n, *limits.affinity);
    // With 8 processors, an affinity of 4 and a quota of 1.5, n goes from 8 to 4 to 2.
    if (limits.quota && *limits.quota > 0) n = std::min(n, static_cast<int>(std::ceil(*limits.quota)));
    return std::max(n, 1);
}

std::optional<double> cgroupCpuQuota(std::string_view cpuMax) {
    auto space = cpuMax.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view quotaText = cpuMax.substr(0, space);
    std::string_view periodText = cpuMax.substr(space + 1);
    while (!periodText.empty() && (periodText.back() == '\n' || periodText.back() == ' ')) periodText.remove_suffix(1);
    long long quota = 0, period = 0;
    auto readNumber = [](std::string_view text, long long& value) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be a positive number; a zero period would otherwise divide by zero
        // below.
        return ec == std::errc() && end == text.data() + text.size() && value > 0;
    };
    if (quotaText == "max" || !readNumber(quotaText, quota) || !readNumber(periodText, period)) return std::nullopt;
    // "150000 100000" gives 1.5.
    return static_cast<double>(quota) / static_cast<double>(period);
}

std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup) {
    std::size_t start = 0;
    while (start < procSelfCgroup.size()) {
        std::size_t end = procSelfCgroup.find('\n', start);
        if (end == std::string_view::npos) end = procSelfCgroup.size();
        std::string_view line = procSelfCgroup.substr(start, end - start);
        // Dropping three characters keeps the slash: "0::/a" gives "/a".
        if (line.starts_with("0::/")) return std::string(line.substr(3));
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace pkv
