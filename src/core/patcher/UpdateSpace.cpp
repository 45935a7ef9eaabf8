// SPDX-License-Identifier: Apache-2.0
#include "patcher/UpdateSpace.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace pkv {
namespace {

// Sizes come from mirrors: a sum of absurd ones stays at the largest number rather than wrapping round.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::uint64_t updateSpaceNeed(const std::vector<FileToWrite>& files, int parallel) {
    std::uint64_t growth = 0;
    std::vector<std::uint64_t> staged;
    staged.reserve(files.size());
    for (const auto& f : files) {
        growth = saturatingAdd(growth, f.newBytes > f.oldBytes ? f.newBytes - f.oldBytes : 0);
        staged.push_back(std::min(f.newBytes, f.oldBytes));
    }
    const auto atOnce = std::min(staged.size(), static_cast<std::size_t>(std::max(parallel, 1)));
    std::partial_sort(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(atOnce), staged.end(),
                      std::greater<>());
    std::uint64_t need = growth;
    for (std::size_t i = 0; i < atOnce; ++i) need = saturatingAdd(need, staged[i]);
    return need;
}

}  // namespace pkv
